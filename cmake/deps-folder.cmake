# zorvik_deps_folder(<out> <system>): the folder of third-party libraries that
# scripts/<system>-deps builds, in order:
#   1. the variable ZORVIK_<SYSTEM>_DEPS (cmake -DZORVIK_<SYSTEM>_DEPS=...),
#   2. the environment variable ZORVIK_<SYSTEM>_DEPS,
#   3. the folder that `scripts/<system>-deps --print-prefix` names: the
#      script derives it from the versions of the sources its last run
#      fetched and the installed compiler, so a build never picks up
#      libraries made by another compiler.
# Configuring stops with a hint when the folder does not exist yet.
function(zorvik_deps_folder out system)
  string(TOUPPER "ZORVIK_${system}_DEPS" variable)
  set(folder "${${variable}}")
  if(NOT folder AND DEFINED ENV{${variable}})
    set(folder "$ENV{${variable}}")
  endif()
  if(NOT folder)
    execute_process(
      COMMAND "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/${system}-deps" --print-prefix
      OUTPUT_VARIABLE folder
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "scripts/${system}-deps --print-prefix failed: install the build's "
                          "packages by running scripts/${system}-deps")
    endif()
  endif()
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "The libraries of scripts/${system}-deps are not built yet (${folder}): "
                        "run scripts/${system}-deps")
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()
