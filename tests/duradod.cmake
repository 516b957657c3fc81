# The managed application's descriptor and credentials file.
zorvik_test(descriptor_test LABEL unit SOURCES descriptor_test.cpp LIBS zorvik_duradod)
zorvik_test(credentials_file_test LABEL unit SOURCES credentials_file_test.cpp LIBS zorvik_duradod)
