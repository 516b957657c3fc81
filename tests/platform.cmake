# The platform seam: folders, executables, processes, files and locks.
zorvik_test(platform_test LABEL unit SOURCES platform_test.cpp LIBS zorvik_platform)
# The proxy a request takes, and the system's texts made UTF-8.
zorvik_test(proxy_test LABEL integration SOURCES proxy_test.cpp LIBS zorvik_net)
zorvik_test(system_text_test LABEL unit SOURCES system_text_test.cpp LIBS zorvik_platform)
zorvik_test(long_path_test LABEL unit SOURCES long_path_test.cpp)
