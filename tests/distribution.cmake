# The distribution service client, the update procedure and its journal.
zorvik_test(dist_client_test LABEL integration SOURCES dist_client_test.cpp LIBS zorvik_distribution)
zorvik_test(dist_update_test LABEL integration SOURCES dist_update_test.cpp LIBS zorvik_distribution)
zorvik_test(install_journal_test LABEL integration SOURCES install_journal_test.cpp LIBS zorvik_distribution)

# Updates that survive kills, broken transfers, full disks and hostile peers.
# The kill table and the small file system need POSIX signals and mounts.
if(NOT WIN32)
  add_executable(update_child update_child.cpp)
  target_link_libraries(update_child PRIVATE zorvik_distribution zorvik_launcher)
  target_compile_definitions(update_child PRIVATE
    ZORVIK_TEST_LAUNCHER_PUBLIC_KEY="${PROJECT_SOURCE_DIR}/tests/data/launcher_key/public.pem"
    ZORVIK_TEST_RUNNING_VERSION="${PROJECT_VERSION}")

  # Archives made by Info-ZIP, 7-Zip and Python, run as processes.
  zorvik_test(arriving_update_test LABEL integration SOURCES arriving_update_test.cpp LIBS zorvik_distribution)

  zorvik_test(update_recovery_test LABEL integration TIMEOUT 600 SOURCES update_recovery_test.cpp
              LIBS zorvik_distribution zorvik_launcher httplib::httplib)
  target_compile_definitions(update_recovery_test PRIVATE ZORVIK_UPDATE_CHILD="$<TARGET_FILE:update_child>")
  add_dependencies(update_recovery_test update_child)
endif()
