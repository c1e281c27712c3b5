// Tests of children.cc: not written yet.
