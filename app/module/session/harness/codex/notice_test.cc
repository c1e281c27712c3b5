// Tests of notice.cc: not written yet.
