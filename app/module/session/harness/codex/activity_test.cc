// Tests of activity.cc: not written yet.
