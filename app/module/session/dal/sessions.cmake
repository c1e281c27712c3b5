list(APPEND SESSION_DAL_SOURCES session_query.cc listing.cc)
list(APPEND SESSION_DAL_TESTS listing_test.cc plan_test.cc)
