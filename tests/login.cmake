# Tracking-server API client, browser sign-in and credentials file.
zorvik_test(api_client_test LABEL integration SOURCES api_client_test.cpp LIBS zorvik_login)
zorvik_test(browser_login_test LABEL integration SOURCES browser_login_test.cpp LIBS zorvik_login)
zorvik_test(credentials_file_test LABEL unit SOURCES credentials_file_test.cpp LIBS zorvik_duradod)
# FIFOs, devices and links in the file's place: a POSIX matter.
if(NOT WIN32)
  zorvik_test(credentials_refusal_test LABEL integration SOURCES credentials_refusal_test.cpp LIBS zorvik_launcher)
endif()
