# The launcher's Windows resources (icon, manifest, version information) and
# its installer. Included from src/CMakeLists.txt when building for Windows.

enable_language(RC)
set(ZORVIK_WINDOWS_DATA ${CMAKE_CURRENT_LIST_DIR})
find_program(ZORVIK_MAKENSIS makensis)

set(ZORVIK_WINDOWS_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
string(REPLACE "." "," ZORVIK_WINDOWS_VERSION_COMMAS ${ZORVIK_WINDOWS_VERSION})
set(ZORVIK_WINDOWS_ICON ${CMAKE_CURRENT_BINARY_DIR}/windows/zorvik-connect-launcher.ico)
set(ZORVIK_WINDOWS_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/windows/zorvik-connect-launcher.manifest)

# The application icon: the six hicolor PNG images, unchanged, in one .ico.
set(zorvik_icon_images)
foreach(size 16 32 48 64 128 256)
  list(APPEND zorvik_icon_images ${PROJECT_SOURCE_DIR}/data/icons/hicolor/${size}x${size}/apps/zorvik-connect-launcher.png)
endforeach()
add_custom_command(
  OUTPUT ${ZORVIK_WINDOWS_ICON}
  COMMAND sh ${ZORVIK_WINDOWS_DATA}/make_ico.sh ${ZORVIK_WINDOWS_ICON} ${zorvik_icon_images}
  DEPENDS ${ZORVIK_WINDOWS_DATA}/make_ico.sh ${zorvik_icon_images}
  VERBATIM)
add_custom_target(zorvik_windows_icon DEPENDS ${ZORVIK_WINDOWS_ICON})

# Gives `target` the icon, the application manifest and the version
# information, compiled by the resource compiler (windres).
function(zorvik_windows_resources target)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/windows/zorvik-connect-launcher.rc)
  configure_file(${ZORVIK_WINDOWS_DATA}/zorvik-connect-launcher.manifest.in ${ZORVIK_WINDOWS_MANIFEST} @ONLY)
  configure_file(${ZORVIK_WINDOWS_DATA}/zorvik-connect-launcher.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${ZORVIK_WINDOWS_ICON};${ZORVIK_WINDOWS_MANIFEST}")
  add_dependencies(${target} zorvik_windows_icon)
endfunction()

# The target "windows-installer" builds zorvik-connect-launcher-setup.exe
# around `target` with NSIS (Debian's nsis package).
function(zorvik_windows_installer target)
  if(NOT ZORVIK_MAKENSIS)
    message(STATUS "makensis not found: no Windows installer")
    return()
  endif()
  set(setup ${CMAKE_BINARY_DIR}/zorvik-connect-launcher-setup.exe)
  add_custom_command(
    OUTPUT ${setup}
    COMMAND ${ZORVIK_MAKENSIS} -V2 -DLAUNCHER_EXE=$<TARGET_FILE:${target}> -DLAUNCHER_ICON=${ZORVIK_WINDOWS_ICON}
            -DLAUNCHER_NOTICES=${ZORVIK_WINDOWS_DATA}/third-party-notices.txt -DVERSION=${ZORVIK_WINDOWS_VERSION} -DOUTFILE=${setup} ${ZORVIK_WINDOWS_DATA}/installer.nsi
    DEPENDS ${target} ${ZORVIK_WINDOWS_DATA}/installer.nsi ${ZORVIK_WINDOWS_ICON}
            ${ZORVIK_WINDOWS_DATA}/third-party-notices.txt
    VERBATIM)
  add_custom_target(windows-installer DEPENDS ${setup})
endfunction()
