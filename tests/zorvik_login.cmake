# The tracking server's API client and the sign-in in the browser.
zorvik_test(api_client_test LABEL integration SOURCES api_client_test.cpp LIBS zorvik_login)
zorvik_test(browser_login_test LABEL integration SOURCES browser_login_test.cpp LIBS zorvik_login)
