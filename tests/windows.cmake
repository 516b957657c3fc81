# Tests of the Windows window and installer; they run under Wine (a display
# is needed: Xvfb) and are labelled native, as the window tests on Linux.
if(NOT WIN32)
  return()
endif()

if(TARGET zorvik_shell_win32)
  # Without WebView2 (Wine has none): the page on loopback, in the browser.
  zorvik_test(windows_window_test LABEL native SOURCES windows/window_fallback_test.cpp LIBS zorvik_shell_win32 zorvik_launcher)

  # A WebView2Loader.dll beside the test: the test and its fake loader get a
  # folder of their own, so that no other test finds that loader.
  set(loader_dir ${CMAKE_CURRENT_BINARY_DIR}/webview2_loader_test)
  add_library(zorvik_fake_webview2_loader SHARED windows/fake_webview2_loader.cpp)
  target_include_directories(zorvik_fake_webview2_loader PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # Loadable in a Wine prefix that has no MinGW runtime libraries.
  target_link_options(zorvik_fake_webview2_loader PRIVATE -static)
  set_target_properties(zorvik_fake_webview2_loader PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
                        RUNTIME_OUTPUT_DIRECTORY ${loader_dir})
  zorvik_test(windows_webview2_loader_test LABEL native SOURCES windows/webview2_loader_test.cpp
              LIBS zorvik_shell_win32 zorvik_platform)
  set_target_properties(windows_webview2_loader_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${loader_dir})
  add_dependencies(windows_webview2_loader_test zorvik_fake_webview2_loader)

  # An installed runtime found through the updater's registry keys; the
  # test copies its fake runtime library from beside itself.
  set(runtime_dir ${CMAKE_CURRENT_BINARY_DIR}/webview2_runtime_test)
  # It stands in for the runtime that succeeds too, playing the page's side
  # from each test's script (the table of the window's whole life).
  add_library(zorvik_fake_webview2_runtime SHARED windows/fake_webview2_runtime.cpp)
  target_include_directories(zorvik_fake_webview2_runtime PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zorvik_fake_webview2_runtime PRIVATE fmt::fmt nlohmann_json::nlohmann_json ole32 uuid user32)
  target_link_options(zorvik_fake_webview2_runtime PRIVATE -static)
  set_target_properties(zorvik_fake_webview2_runtime PROPERTIES PREFIX "" OUTPUT_NAME fake_webview2_runtime
                        RUNTIME_OUTPUT_DIRECTORY ${runtime_dir})
  zorvik_test(windows_webview2_runtime_test LABEL native SOURCES windows/webview2_runtime_test.cpp
              LIBS zorvik_shell_win32 zorvik_launcher zorvik_platform zorvik_icons)
  set_target_properties(windows_webview2_runtime_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${runtime_dir})
  add_dependencies(windows_webview2_runtime_test zorvik_fake_webview2_runtime)
endif()

if(TARGET zorvik-connect-launcher)
  # The launcher itself, started as a user would, when it can't open its log.
  zorvik_test(windows_startup_failure_test LABEL native SOURCES windows/startup_failure_test.cpp LIBS zorvik_platform)
  target_compile_definitions(windows_startup_failure_test PRIVATE
    ZORVIK_LAUNCHER_EXE="$<TARGET_FILE:zorvik-connect-launcher>")
  add_dependencies(windows_startup_failure_test zorvik-connect-launcher)

  # The end of the session needs a window to be told of it, so these run
  # where there is a display.
  add_test(NAME windows_platform_session_test COMMAND platform_test --gtest_filter=PlatformSession.*)
  set_tests_properties(windows_platform_session_test PROPERTIES LABELS native TIMEOUT 300)
endif()

if(TARGET windows-installer)
  # The installer is no part of the default build; this step makes it first.
  add_test(NAME windows_installer_build COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target windows-installer)
  set_tests_properties(windows_installer_build PROPERTIES FIXTURES_SETUP windows_installer LABELS native)
  add_test(NAME windows_installer_test
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer_test.sh
                   ${PROJECT_BINARY_DIR}/zorvik-connect-launcher-setup.exe ${CMAKE_CURRENT_BINARY_DIR}/wine-installer-prefix
                   $<TARGET_FILE:zorvik-connect-launcher>)
  set_tests_properties(windows_installer_test PROPERTIES FIXTURES_REQUIRED windows_installer LABELS native TIMEOUT 600)
endif()

# The whole road of the Windows launcher without WebView2, under Wine: its
# window, then its page in Chromium against the Windows local services.
find_program(ZORVIK_NODE node)
if(TARGET zorvik-connect-launcher AND TARGET zorvik-local-services AND ZORVIK_NODE)
  add_test(NAME windows_fallback_road_test
           COMMAND ${ZORVIK_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/windows/fallback_road.test.mjs
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set(fallback_road_environment
    ZORVIK_WINDOWS_LAUNCHER_EXE=$<TARGET_FILE:zorvik-connect-launcher>
    ZORVIK_WINDOWS_LOCAL_SERVICES_EXE=$<TARGET_FILE:zorvik-local-services>
    ZORVIK_WINDOWS_LOCAL_SERVICES_CONFIG=${PROJECT_BINARY_DIR}/tools/local-services.json
    ZORVIK_WINE_ROAD_PREFIX=${CMAKE_CURRENT_BINARY_DIR}/wine-road-prefix
    ZORVIK_WINE=${ZORVIK_WINE}
    ZORVIK_WINESERVER=${ZORVIK_WINESERVER}
    ZORVIK_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(windows_fallback_road_test PROPERTIES
    LABELS native TIMEOUT 600 ENVIRONMENT "${fallback_road_environment}")
endif()
