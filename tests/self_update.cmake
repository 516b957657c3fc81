zorvik_test(self_update_test LABEL integration SOURCES self_update_test.cpp LIBS zorvik_launcher OpenSSL::Crypto)
zorvik_test(session_end_test LABEL integration SOURCES session_end_test.cpp LIBS zorvik_launcher)
zorvik_test(self_update_leftover_test LABEL integration SOURCES self_update_leftover_test.cpp LIBS zorvik_launcher)
