# The generated header of build settings (src/build_config.h.in), the check
# of the launcher's public key that it carries, and the launcher version that
# an executable carries.

set(ZORVIK_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Stops the configuration unless `key` is empty, an Ed25519 public key in PEM
# ("-----BEGIN PUBLIC KEY-----" ...), or base64 of its 32 raw bytes: the two
# forms the launcher reads. Anything else would only fail at the first
# self-update, on the user's machine.
function(zorvik_check_launcher_public_key key)
  string(STRIP "${key}" key)
  if(key STREQUAL "")
    return()
  endif()
  if(key MATCHES "^-----BEGIN PUBLIC KEY-----[\r\n]+[A-Za-z0-9+/=\r\n]+-----END PUBLIC KEY-----$")
    return()
  endif()
  string(LENGTH "${key}" length)
  if(length EQUAL 44 AND key MATCHES "^[A-Za-z0-9+/]+=$")
    return()
  endif()
  message(FATAL_ERROR "ZORVIK_LAUNCHER_PUBLIC_KEY is neither an Ed25519 public key in PEM nor base64 of its 32 bytes")
endfunction()

# Writes `dir`/build_config.h with the build's settings and `public_key` as
# the launcher's public key.
function(zorvik_write_build_config dir public_key)
  zorvik_check_launcher_public_key("${public_key}")
  string(STRIP "${public_key}" ZORVIK_LAUNCHER_PUBLIC_KEY)
  if(ZORVIK_SELF_UPDATE)
    set(ZORVIK_SELF_UPDATE_CXX true)
  else()
    set(ZORVIK_SELF_UPDATE_CXX false)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/src/build_config.h.in ${dir}/build_config.h @ONLY)
endfunction()

if(WIN32)
  enable_language(RC)
endif()

# Gives `target` the launcher version `version` (up to four numbers with dots
# between them) where another launcher reads it from the file without running
# it: on Linux an ELF note, on Windows a version resource. The launcher's own
# Windows build has its version resource already (data/windows).
function(zorvik_launcher_version target version)
  string(LENGTH "${version}" length)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$" OR length GREATER 31)
    message(FATAL_ERROR "launcher version \"${version}\" is not up to four numbers with dots between them")
  endif()
  if(WIN32)
    string(REPLACE "." ";" numbers "${version}")
    list(LENGTH numbers count)
    while(count LESS 4)
      list(APPEND numbers 0)
      math(EXPR count "${count} + 1")
    endwhile()
    list(JOIN numbers "," ZORVIK_VERSION_COMMAS)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${ZORVIK_CMAKE_DIR}/version_resource.rc.in ${source} @ONLY)
  else()
    set(ZORVIK_VERSION_TEXT "${version}")
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_note.cpp)
    configure_file(${ZORVIK_CMAKE_DIR}/version_note.cpp.in ${source} @ONLY)
  endif()
  target_sources(${target} PRIVATE ${source})
endfunction()
