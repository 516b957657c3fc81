# The launcher: its state, sign-in, launch, self-update and end of session.
zorvik_test(launcher_state_test LABEL unit SOURCES launcher_state_test.cpp LIBS zorvik_launcher)
zorvik_test(download_meter_test LABEL unit SOURCES download_meter_test.cpp LIBS zorvik_launcher)
zorvik_test(sign_in_test LABEL integration SOURCES sign_in_test.cpp LIBS zorvik_launcher)
zorvik_test(launch_workflow_test LABEL integration SOURCES launch_workflow_test.cpp LIBS zorvik_launcher)
# FIFOs, devices and links in the credentials file's place: a POSIX matter.
if(NOT WIN32)
  zorvik_test(credentials_refusal_test LABEL integration SOURCES credentials_refusal_test.cpp LIBS zorvik_launcher)
endif()
zorvik_test(self_update_test LABEL integration SOURCES self_update_test.cpp LIBS zorvik_launcher)
zorvik_test(session_end_test LABEL integration SOURCES session_end_test.cpp LIBS zorvik_launcher)
zorvik_test(self_update_leftover_test LABEL integration SOURCES self_update_leftover_test.cpp LIBS zorvik_launcher)

# The build settings' header as a build given the tests' public key in PEM
# (tests/data/launcher_key, a key pair for tests only) generates it.
file(READ ${PROJECT_SOURCE_DIR}/tests/data/launcher_key/public.pem zorvik_test_public_pem)
zorvik_write_build_config(${CMAKE_CURRENT_BINARY_DIR}/pem_key_config "${zorvik_test_public_pem}")
zorvik_test(build_config_test LABEL unit SOURCES build_config_test.cpp LIBS zorvik_launcher)
target_include_directories(build_config_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pem_key_config)
# The shipped launcher carries the project's version, or no later build could
# ever replace it.
if(TARGET zorvik-connect-launcher)
  target_compile_definitions(build_config_test PRIVATE ZORVIK_LAUNCHER_EXE="$<TARGET_FILE:zorvik-connect-launcher>")
  add_dependencies(build_config_test zorvik-connect-launcher)
endif()
