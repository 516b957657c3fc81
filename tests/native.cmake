# Tests of the real launcher in a real window; they need a display (Xvfb).
# The Windows window has its own (windows.cmake).
if(TARGET zorvik-connect-launcher AND NOT WIN32)
  zorvik_test(native_window_test LABEL native SOURCES native/window_test.cpp LIBS zorvik_platform)
  target_compile_definitions(native_window_test PRIVATE ZORVIK_LAUNCHER_EXE="$<TARGET_FILE:zorvik-connect-launcher>")
  add_dependencies(native_window_test zorvik-connect-launcher)
  set_tests_properties(native_window_test PROPERTIES ENVIRONMENT "ZORVIK_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts")

  if(TARGET zorvik-local-services)
    zorvik_test(native_road_test LABEL native TIMEOUT 600 SOURCES native/road_test.cpp LIBS zorvik_platform)
    target_compile_definitions(native_road_test PRIVATE
      ZORVIK_LAUNCHER_EXE="$<TARGET_FILE:zorvik-connect-launcher>"
      ZORVIK_LOCAL_SERVICES_EXE="$<TARGET_FILE:zorvik-local-services>"
      ZORVIK_LOCAL_SERVICES_CONFIG="${PROJECT_BINARY_DIR}/tools/local-services.json")
    add_dependencies(native_road_test zorvik-connect-launcher zorvik-local-services zorvik_sample_archives)
    set_tests_properties(native_road_test PROPERTIES ENVIRONMENT "ZORVIK_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts")

    # A launcher that updates itself from the local services on a fixed port,
    # built with the tests' public key (tests/data/launcher_key) in PEM.
    set(self_update_port 47913)
    add_executable(zorvik-connect-launcher-self-updating native/self_updating_launcher.cpp)
    target_compile_definitions(zorvik-connect-launcher-self-updating PRIVATE
      ZORVIK_TEST_LAUNCHER_DOWNLOAD_URL="http://127.0.0.1:${self_update_port}/download/zorvik-connect-launcher.exe")
    file(READ ${PROJECT_SOURCE_DIR}/tests/data/launcher_key/public.pem zorvik_test_public_pem)
    zorvik_write_build_config(${CMAKE_CURRENT_BINARY_DIR}/self_updating_config "${zorvik_test_public_pem}")
    target_include_directories(zorvik-connect-launcher-self-updating PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/self_updating_config)
    zorvik_launcher_version(zorvik-connect-launcher-self-updating ${PROJECT_VERSION})
    target_link_libraries(zorvik-connect-launcher-self-updating PRIVATE zorvik_run_launcher)
    find_package(X11 REQUIRED)
    zorvik_test(native_self_update_test LABEL native
      SOURCES native/self_update_native_test.cpp native/x11_close.cpp
      LIBS zorvik_platform httplib::httplib X11::X11)
    target_compile_definitions(native_self_update_test PRIVATE
      ZORVIK_SELF_UPDATING_LAUNCHER_EXE="$<TARGET_FILE:zorvik-connect-launcher-self-updating>"
      ZORVIK_LOCAL_SERVICES_EXE="$<TARGET_FILE:zorvik-local-services>"
      ZORVIK_LOCAL_SERVICES_CONFIG="${PROJECT_BINARY_DIR}/tools/local-services.json"
      ZORVIK_SELF_UPDATE_PORT=${self_update_port})
    add_dependencies(native_self_update_test zorvik-connect-launcher-self-updating zorvik-local-services)
  endif()
endif()
