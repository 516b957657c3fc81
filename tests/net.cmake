# The network layer: the HTTP client, its sinks, the loopback server, the
# MD5 digest and the check of https servers' certificate chains.
zorvik_test(http_client_test LABEL integration SOURCES http_client_test.cpp LIBS zorvik_net httplib::httplib)
zorvik_test(file_sink_test LABEL integration SOURCES file_sink_test.cpp LIBS zorvik_net httplib::httplib)
zorvik_test(md5_test LABEL unit SOURCES md5_test.cpp LIBS zorvik_net)
zorvik_test(loopback_server_test LABEL integration SOURCES loopback_server_test.cpp LIBS zorvik_net)
# Against openssl servers that the script starts; on Windows under Wine too,
# where the check of the chain is the launcher's own.
zorvik_test(tls_chain_test LABEL integration SOURCES net/tls_chain_test.cpp
            LIBS zorvik_net zorvik_launcher zorvik_distribution zorvik_login
            WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/net/tls_chain_test.sh)
