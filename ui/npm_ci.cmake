# cmake -DUI_DIR=... -DNPM=... -DSTAMP=... -P npm_ci.cmake
#
# Runs `npm ci` in UI_DIR when its node_modules is missing or older than
# package-lock.json (npm writes node_modules/.package-lock.json on every
# install), and touches STAMP only then, so that the page is built again only
# after an install.
set(marker ${UI_DIR}/node_modules/.package-lock.json)
if(EXISTS ${marker} AND NOT ${UI_DIR}/package-lock.json IS_NEWER_THAN ${marker})
  if(NOT EXISTS ${STAMP})
    file(TOUCH ${STAMP})
  endif()
  return()
endif()

execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${UI_DIR} (exit status ${result})")
endif()
file(TOUCH ${STAMP})
