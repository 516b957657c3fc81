# Tests of the real launcher in a real window; they need a display (Xvfb).
if(TARGET zorvik-connect-launcher)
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
  endif()
endif()
