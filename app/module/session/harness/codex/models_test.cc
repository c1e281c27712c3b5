// Tests of models.cc: not written yet.
