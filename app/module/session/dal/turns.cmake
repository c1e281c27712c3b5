list(APPEND SESSION_DAL_SOURCES conversation_columns.cc turn.cc)
list(APPEND SESSION_DAL_TESTS turn_test.cc)
