# Toolchain of the Windows x64 build: Debian's mingw-w64 compilers with posix
# threads, cross-compiling on Linux, linked statically so that the programs
# import nothing but Windows' own DLLs, and run through Wine for tests.
#
# The third-party libraries come from one folder that scripts/windows-deps
# builds (include/, lib/, lib/cmake/, lib/pkgconfig/), found as
# cmake/deps-folder.cmake says (cache variable ZORVIK_WINDOWS_DEPS first).
# Configuring stops with a hint when the folder does not exist yet: run
# scripts/windows-deps first (10 to 30 minutes once, then nothing).
#
# What the project then finds, all static and carrying their Windows system
# libraries as usage requirements:
#   find_package(CURL)            CURL::libcurl   (defines CURL_STATICLIB)
#   find_package(OpenSSL)         OpenSSL::Crypto (libcrypto only, no libssl)
#   find_package(ZLIB)            ZLIB::ZLIB      (Debian's mingw zlib, static)
#   find_package(libzip CONFIG)   libzip::zip     (zipconf.h defines ZIP_STATIC)
#   find_package(httplib CONFIG)  httplib::httplib (header only, no OpenSSL)
#   find_package(GTest)           GTest::gtest, GTest::gtest_main, GTest::gmock
#   find_package(fmt)             fmt::fmt        (header only: FMT_HEADER_ONLY)
#   find_package(nlohmann_json)   nlohmann_json::nlohmann_json
# pkg-config sees only the Windows folders and is asked with --static, so
# pkg_check_modules(... libcurl / libzip / cpp-httplib / zlib / libcrypto)
# works as well.
#
# Tests run through CMAKE_CROSSCOMPILING_EMULATOR: a small script written into
# the build folder that runs Wine in a private prefix (cache variable
# ZORVIK_WINEPREFIX, default <build>/wineprefix; never the user's own), with
# Wine's debug output off and Mono and Gecko declined, so that creating the
# prefix needs no network and asks nothing. The first run creates the prefix
# (about 10 seconds, 700 MB).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZORVIK_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZORVIK_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZORVIK_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZORVIK_MINGW_HOST}-windres)

# try_compile projects read this file again; hand them the folder found below
# rather than running the script once more for each check.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZORVIK_WINDOWS_DEPS)

include("${CMAKE_CURRENT_LIST_DIR}/deps-folder.cmake")
zorvik_deps_folder(ZORVIK_WINDOWS_DEPS windows)
set(ZORVIK_WINDOWS_DEPS "${ZORVIK_WINDOWS_DEPS}" CACHE PATH
    "Folder of the Windows build's third-party libraries (scripts/windows-deps)")

# Headers, libraries and package files come from the mingw sysroot and the
# libraries' folder only; programs that run during the build are Linux ones.
set(CMAKE_FIND_ROOT_PATH "${ZORVIK_WINDOWS_DEPS}" /usr/${ZORVIK_MINGW_HOST})
set(CMAKE_PREFIX_PATH "${ZORVIK_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot holds import libraries (libz.dll.a, libpthread.dll.a) beside the
# archives, and find_library prefers them: that would make the programs need
# zlib1.dll or libwinpthread-1.dll. The libraries' folder therefore has its
# own copy of the static zlib, searched first, and the find modules are told
# to take archives. (The platform files reset CMAKE_FIND_LIBRARY_SUFFIXES
# after this file, so it cannot be set here: a project's own find_library
# calls should name the archive, e.g. libfoo.a.)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# -static also takes libgcc, libstdc++ and winpthread as archives, so that a
# program runs on a Windows machine without any mingw DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(ENV{PKG_CONFIG_LIBDIR}
    "${ZORVIK_WINDOWS_DEPS}/lib/pkgconfig:/usr/${ZORVIK_MINGW_HOST}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# Debian 12 has no wine64 command: its wine command starts the 64-bit loader
# when the 32-bit one is not installed.
find_program(ZORVIK_WINE NAMES wine REQUIRED)
find_program(ZORVIK_WINESERVER NAMES wineserver REQUIRED)
set(ZORVIK_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH
    "Wine prefix in which the tests run; created by the first run")

# The Wine server (which needs the prefix's folder) and its services start
# before the program, detached from its output: services started by the
# program itself would inherit its output pipe and keep ctest waiting until
# the server ends (3 seconds after the last program, or never with a
# persistent server). The server then stays for 30 idle seconds, so that
# consecutive tests share it (0.5 s a test instead of 3).
set(ZORVIK_WINE_RUN "${CMAKE_BINARY_DIR}/CMakeFiles/zorvik-wine-run.sh")
file(CONFIGURE OUTPUT "${ZORVIK_WINE_RUN}" @ONLY CONTENT [=[
#!/bin/sh
export WINEPREFIX='@ZORVIK_WINEPREFIX@'
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml='
mkdir -p "$WINEPREFIX"
{ '@ZORVIK_WINESERVER@' -p30; '@ZORVIK_WINE@' wineboot; } </dev/null >/dev/null 2>&1
exec '@ZORVIK_WINE@' "$@"
]=])
set(CMAKE_CROSSCOMPILING_EMULATOR sh "${ZORVIK_WINE_RUN}")
