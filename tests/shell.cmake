# The page's runtime, its channel and the page server on loopback.
zorvik_test(shell_runtime_test LABEL unit SOURCES shell_runtime_test.cpp LIBS zorvik_shell)
zorvik_test(page_channel_test LABEL unit SOURCES page_channel_test.cpp LIBS zorvik_shell)
zorvik_test(loopback_transport_test LABEL integration SOURCES loopback_transport_test.cpp LIBS zorvik_shell_loopback httplib::httplib)
