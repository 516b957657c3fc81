zorvik_test(log_test LABEL unit SOURCES log_test.cpp LIBS zorvik_core)
zorvik_test(shell_runtime_test LABEL unit SOURCES shell_runtime_test.cpp LIBS zorvik_shell)
zorvik_test(launcher_state_test LABEL unit SOURCES launcher_state_test.cpp LIBS zorvik_launcher)
zorvik_test(descriptor_test LABEL unit SOURCES descriptor_test.cpp LIBS zorvik_duradod)
