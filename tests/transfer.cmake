# Archive extraction and the names Windows refuses.
zorvik_test(unzip_test LABEL unit SOURCES unzip_test.cpp LIBS zorvik_transfer libzip::zip)
zorvik_test(windows_names_test LABEL unit SOURCES windows_names_test.cpp LIBS zorvik_transfer)
