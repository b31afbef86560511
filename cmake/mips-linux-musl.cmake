# Cross build for 32-bit big-endian MIPS against musl; tests run under user-mode qemu with musl's
# loader. The toolchain (musl, libstdc++ for musl, thin drivers over mips-linux-gnu-g++) is built
# from Debian's sources by scripts/musl-toolchain into a cache outside the build tree, on first use.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
# A build directory may outlive the toolchain it named (a newer key): then it is asked for again.
if(NOT RUZ_MUSL_ROOT OR NOT EXISTS "${RUZ_MUSL_ROOT}/bin/mips-linux-musl-g++")
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/musl-toolchain
                  OUTPUT_VARIABLE musl_out RESULT_VARIABLE musl_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT musl_rc EQUAL 0)
    message(FATAL_ERROR "scripts/musl-toolchain failed (${musl_rc})")
  endif()
  string(REGEX REPLACE ".*\n" "" musl_out "${musl_out}")
  set(RUZ_MUSL_ROOT ${musl_out} CACHE PATH "The musl toolchain (scripts/musl-toolchain)" FORCE)
endif()
# try_compile projects see the same toolchain without building it again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RUZ_MUSL_ROOT)
set(CMAKE_C_COMPILER ${RUZ_MUSL_ROOT}/bin/mips-linux-musl-gcc)
set(CMAKE_CXX_COMPILER ${RUZ_MUSL_ROOT}/bin/mips-linux-musl-g++)
set(CMAKE_FIND_ROOT_PATH ${RUZ_MUSL_ROOT}/sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips;-L;${RUZ_MUSL_ROOT}/sysroot)
