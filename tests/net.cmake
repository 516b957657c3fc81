# The network layer: the HTTP client, its sinks, the loopback server and the
# MD5 digest.
zorvik_test(http_client_test LABEL integration SOURCES http_client_test.cpp LIBS zorvik_net httplib::httplib)
zorvik_test(file_sink_test LABEL integration SOURCES file_sink_test.cpp LIBS zorvik_net httplib::httplib)
zorvik_test(md5_test LABEL unit SOURCES md5_test.cpp LIBS zorvik_net)
zorvik_test(loopback_server_test LABEL integration SOURCES loopback_server_test.cpp LIBS zorvik_net)
