# Cross-compiling for 64-bit Windows with Debian's mingw-w64. The -posix compilers: the default
# (win32 thread model) has no std::thread or std::mutex. Everything links statically, so the
# executables import only system DLLs and run under Wine or Windows as they are.
#   TAMSVELO_WIN_PREFIX  the third-party prefix printed by scripts/windows/build-deps
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAMSVELO_WIN_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAMSVELO_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMSVELO_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMSVELO_WIN_TRIPLE}-windres)
set(CMAKE_AR ${TAMSVELO_WIN_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TAMSVELO_WIN_TRIPLE}-ranlib CACHE FILEPATH "")

# Try-compile projects get the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAMSVELO_WIN_PREFIX)
if(NOT TAMSVELO_WIN_PREFIX)
  set(TAMSVELO_WIN_PREFIX $ENV{TAMSVELO_WIN_PREFIX})
endif()

# Libraries and headers come from the cross compiler's own tree and the prefix, never from the
# build machine's /usr (its headers describe Linux).
set(CMAKE_FIND_ROOT_PATH /usr/${TAMSVELO_WIN_TRIPLE} ${TAMSVELO_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${TAMSVELO_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (scripts/windows/wine-run keeps one Wine server for all of them).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows/wine-run)
