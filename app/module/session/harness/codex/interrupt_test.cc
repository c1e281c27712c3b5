// Tests of interrupt.cc: not written yet.
