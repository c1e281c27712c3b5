list(APPEND SESSION_DAL_SOURCES held.cc approval.cc catalog.cc rename.cc activity.cc outage.cc
     trust.cc import.cc)
list(APPEND SESSION_DAL_TESTS held_test.cc approval_test.cc catalog_test.cc rename_test.cc
     activity_test.cc outage_test.cc trust_test.cc import_test.cc)
