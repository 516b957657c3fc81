# The launcher: its state, sign-in, launch, self-update and end of session.
zorvik_test(launcher_state_test LABEL unit SOURCES launcher_state_test.cpp LIBS zorvik_launcher)
zorvik_test(sign_in_test LABEL integration SOURCES sign_in_test.cpp LIBS zorvik_launcher)
zorvik_test(launch_workflow_test LABEL integration SOURCES launch_workflow_test.cpp LIBS zorvik_launcher)
# FIFOs, devices and links in the credentials file's place: a POSIX matter.
if(NOT WIN32)
  zorvik_test(credentials_refusal_test LABEL integration SOURCES credentials_refusal_test.cpp LIBS zorvik_launcher)
endif()
zorvik_test(self_update_test LABEL integration SOURCES self_update_test.cpp LIBS zorvik_launcher OpenSSL::Crypto)
zorvik_test(session_end_test LABEL integration SOURCES session_end_test.cpp LIBS zorvik_launcher)
zorvik_test(self_update_leftover_test LABEL integration SOURCES self_update_leftover_test.cpp LIBS zorvik_launcher)
