// Tests of async.cc: not written yet.
