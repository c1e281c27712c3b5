// Tests of status.cc: not written yet.
