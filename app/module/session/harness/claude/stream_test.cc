// Tests of the claude adapter.
