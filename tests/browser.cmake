# The real page in headless Chromium against the development executable, on
# Linux only: the Windows build's executables would need Wine under Node.
if(WIN32)
  return()
endif()
find_program(NODE node)
if(TARGET zorvik-launcher-dev AND NODE)
  add_test(NAME browser_bridge_test
           COMMAND ${NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/browser/bridge.test.mjs
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser_bridge_test PROPERTIES
    LABELS browser TIMEOUT 300
    ENVIRONMENT "ZORVIK_DEV_EXE=$<TARGET_FILE:zorvik-launcher-dev>;ZORVIK_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts")

  # The design's figures by computed style, and the accessibility check of
  # every screen.
  add_test(NAME browser_look_test
           COMMAND ${NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/browser/look.test.mjs
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(browser_look_test PROPERTIES
    LABELS browser TIMEOUT 300
    ENVIRONMENT "ZORVIK_DEV_EXE=$<TARGET_FILE:zorvik-launcher-dev>;ZORVIK_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts")

  # The screens against the local tracking server and distribution service,
  # installing and starting the sample managed application from its archives.
  if(TARGET zorvik-local-services)
    add_test(NAME browser_screens_test
             COMMAND ${NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/browser/screens.test.mjs
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
    set(screens_environment
      ZORVIK_DEV_EXE=$<TARGET_FILE:zorvik-launcher-dev>
      ZORVIK_LOCAL_SERVICES_EXE=$<TARGET_FILE:zorvik-local-services>
      ZORVIK_LOCAL_SERVICES_CONFIG=${PROJECT_BINARY_DIR}/tools/local-services.json
      ZORVIK_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts)
    set_tests_properties(browser_screens_test PROPERTIES
      LABELS browser TIMEOUT 300 ENVIRONMENT "${screens_environment}")
  endif()
endif()
