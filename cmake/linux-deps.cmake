# The Linux build's own builds of curl (http and https only, static), of
# cpp-httplib (single header) and of libzip (static, deflate only), from
# scripts/linux-deps; everything else comes from Debian's packages. The
# folder is, in order:
#   1. the cache variable ZORVIK_LINUX_DEPS (cmake -DZORVIK_LINUX_DEPS=...),
#   2. the environment variable ZORVIK_LINUX_DEPS,
#   3. the folder that `scripts/linux-deps --print-prefix` names (derived from
#      the pinned sources and the installed compiler and headers).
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
set(zorvik_linux_deps "${ZORVIK_LINUX_DEPS}")
if(NOT zorvik_linux_deps AND DEFINED ENV{ZORVIK_LINUX_DEPS})
  set(zorvik_linux_deps "$ENV{ZORVIK_LINUX_DEPS}")
endif()
if(NOT zorvik_linux_deps)
  execute_process(
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/linux-deps" --print-prefix
    OUTPUT_VARIABLE zorvik_linux_deps
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE zorvik_deps_status)
  if(NOT zorvik_deps_status EQUAL 0)
    message(FATAL_ERROR "scripts/linux-deps --print-prefix failed: run scripts/bootstrap")
  endif()
endif()
if(NOT EXISTS "${zorvik_linux_deps}/.complete")
  message(FATAL_ERROR "The Linux build's own libraries are not built yet (${zorvik_linux_deps}): "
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
