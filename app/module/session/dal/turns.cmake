list(APPEND SESSION_DAL_SOURCES conversation_columns.cc turn.cc message.cc request.cc)
list(APPEND SESSION_DAL_TESTS turn_test.cc message_test.cc request_test.cc conversation_test.cc)
