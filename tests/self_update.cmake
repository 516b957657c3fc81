zorvik_test(self_update_test LABEL integration SOURCES self_update_test.cpp LIBS zorvik_launcher OpenSSL::Crypto)
