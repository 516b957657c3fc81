# Archive extraction, the distribution service client and
# the update procedure.

zorvik_test(unzip_test LABEL unit SOURCES unzip_test.cpp LIBS zorvik_transfer libzip::zip)
zorvik_test(dist_client_test LABEL integration SOURCES dist_client_test.cpp LIBS zorvik_distribution)
zorvik_test(dist_update_test LABEL integration SOURCES dist_update_test.cpp LIBS zorvik_distribution)
zorvik_test(install_journal_test LABEL integration SOURCES install_journal_test.cpp LIBS zorvik_distribution)
zorvik_test(windows_names_test LABEL unit SOURCES windows_names_test.cpp LIBS zorvik_transfer)
