list(APPEND SESSION_DAL_SOURCES held.cc approval.cc)
list(APPEND SESSION_DAL_TESTS held_test.cc approval_test.cc)
