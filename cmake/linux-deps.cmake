# The Linux build's own builds of curl (http and https only, static), of
# cpp-httplib (single header) and of libzip (static, deflate only), from
# scripts/linux-deps; everything else comes from Debian's packages. The
# folder is found as cmake/deps-folder.cmake says (ZORVIK_LINUX_DEPS first).
# Configuring stops with a hint when the folder is not built yet: run
# scripts/linux-deps (or scripts/bootstrap, which runs it; about a minute
# once, then nothing).
#
# What the project then finds:
#   find_package(CURL)            CURL::libcurl     (static; Debian's OpenSSL and zlib)
#   find_package(httplib CONFIG)  httplib::httplib  (header only, no TLS)
#   find_package(libzip CONFIG)   libzip::zip       (static; Debian's zlib)

# The script's answer is asked at every configure rather than kept in the
# cache, so that a build folder follows a changed pin or compiler.
include("${CMAKE_CURRENT_LIST_DIR}/deps-folder.cmake")
zorvik_deps_folder(zorvik_linux_deps linux)
if(NOT EXISTS "${zorvik_linux_deps}/.complete")
  message(FATAL_ERROR "The Linux build's own libraries are not complete (${zorvik_linux_deps}): "
                      "run scripts/linux-deps")
endif()

# Only this folder is searched for these packages; a package folder that an
# earlier configure found elsewhere is forgotten.
foreach(package CURL httplib libzip)
  string(FIND "${${package}_DIR}" "${zorvik_linux_deps}/" at)
  if(NOT at EQUAL 0)
    unset(${package}_DIR CACHE)
  endif()
endforeach()
find_package(CURL 7.88 CONFIG REQUIRED PATHS "${zorvik_linux_deps}" NO_DEFAULT_PATH)
find_package(httplib CONFIG REQUIRED PATHS "${zorvik_linux_deps}" NO_DEFAULT_PATH)
find_package(libzip CONFIG REQUIRED PATHS "${zorvik_linux_deps}" NO_DEFAULT_PATH)
message(STATUS "curl, cpp-httplib and libzip from ${zorvik_linux_deps}")
