// Tests of profiles.cc: not written yet.
