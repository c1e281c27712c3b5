// Anchor for the test executables' precompiled header.
