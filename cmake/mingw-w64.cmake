# Cross-compiling for windows/amd64 with Debian's mingw-w64 (the POSIX
# threads flavour, which std::thread needs). The programs link statically, so
# that they import nothing but the system's own DLLs; built programs run
# under wine where a build step or a test needs to run one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${CORV_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# GCC 12 for mingw-w64 defines std::type_info::operator== inline under
# C++23 and again in its static libstdc++; both are the same comparison, so
# the linker may keep either. scripts/build-windows checks that no name of
# our own is defined twice, which this flag would let through.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
# The libraries built for Windows: pkg-config reads only the prefix's own
# files, and with their private dependencies, since every library is static.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORV_WINDOWS_PREFIX)
if(CORV_WINDOWS_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR} "${CORV_WINDOWS_PREFIX}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(PKG_CONFIG_ARGN --static)
endif()
