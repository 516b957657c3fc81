# The loopback HTTP server (loopback_server.h), included from src/CMakeLists.txt.
add_library(zorvik_loopback_server STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback_server.cpp)
target_include_directories(zorvik_loopback_server PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zorvik_loopback_server PUBLIC zorvik_core httplib::httplib)
