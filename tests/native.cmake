# Tests of the real launcher in a real window; they need a display (Xvfb).
if(TARGET zorvik-connect-launcher)
  zorvik_test(native_window_test LABEL native SOURCES native/window_test.cpp LIBS zorvik_platform)
  target_compile_definitions(native_window_test PRIVATE ZORVIK_LAUNCHER_EXE="$<TARGET_FILE:zorvik-connect-launcher>")
  add_dependencies(native_window_test zorvik-connect-launcher)
  set_tests_properties(native_window_test PROPERTIES ENVIRONMENT "ZORVIK_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts")
endif()
