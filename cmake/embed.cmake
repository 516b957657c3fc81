# Embeds files into the binary as byte arrays generated at build time.
#
# zorvik_embed(TARGET name NAMESPACE ns FILES symbol=path ...) makes a static
# library `name` with a header `name.h` declaring, for each symbol,
# `std::string_view ns::symbol()`.
set(ZORVIK_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(zorvik_embed)
  cmake_parse_arguments(ARG "" "TARGET;NAMESPACE" "FILES;DEPENDS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET})
  set(header ${out_dir}/${ARG_TARGET}.h)
  set(header_text "#pragma once\n#include <string_view>\nnamespace ${ARG_NAMESPACE} {\n")
  set(sources)
  foreach(entry IN LISTS ARG_FILES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 symbol)
    list(GET parts 1 path)
    set(source ${out_dir}/${symbol}.cpp)
    add_custom_command(
      OUTPUT ${source}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${path} -DOUTPUT=${source} -DSYMBOL=${symbol}
              -DNAMESPACE=${ARG_NAMESPACE} -P ${ZORVIK_EMBED_SCRIPT}
      DEPENDS ${path} ${ZORVIK_EMBED_SCRIPT} ${ARG_DEPENDS}
      VERBATIM)
    list(APPEND sources ${source})
    string(APPEND header_text "std::string_view ${symbol}();\n")
  endforeach()
  string(APPEND header_text "}\n")
  file(GENERATE OUTPUT ${header} CONTENT "${header_text}")
  add_library(${ARG_TARGET} STATIC ${sources})
  target_include_directories(${ARG_TARGET} PUBLIC ${out_dir})
endfunction()
