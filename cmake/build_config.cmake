# The generated header of build settings (src/build_config.h.in), and the
# check of the launcher's public key that it carries.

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
  configure_file(${PROJECT_SOURCE_DIR}/src/build_config.h.in ${dir}/build_config.h @ONLY)
endfunction()
