# The real page in headless Chromium against the development executable.
find_program(NODE node)
if(TARGET zorvik-launcher-dev AND NODE)
  add_test(NAME browser_bridge_test
           COMMAND ${NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/browser/bridge.test.mjs
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser_bridge_test PROPERTIES
    LABELS browser TIMEOUT 300
    ENVIRONMENT "ZORVIK_DEV_EXE=$<TARGET_FILE:zorvik-launcher-dev>;ZORVIK_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts")
endif()
