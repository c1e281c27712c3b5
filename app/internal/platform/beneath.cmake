list(APPEND PLATFORM_SOURCES beneath.cc)
list(APPEND PLATFORM_TESTS beneath_test.cc)
