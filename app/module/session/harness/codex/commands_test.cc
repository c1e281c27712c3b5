// Tests of commands.cc: not written yet.
