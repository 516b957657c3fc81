# The log, errors, text and JSON.
zorvik_test(log_test LABEL unit SOURCES log_test.cpp LIBS zorvik_core zorvik_platform)
