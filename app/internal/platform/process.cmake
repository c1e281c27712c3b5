list(APPEND PLATFORM_SOURCES process.cc)
list(APPEND PLATFORM_TESTS process_test.cc)
