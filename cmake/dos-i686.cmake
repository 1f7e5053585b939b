# Cross build of the two DOS programs (DOS and DPMI32) with the i686-elf compiler that
# tools/dos-toolchain builds once per machine:
#   cmake -B build-dos -DCMAKE_TOOLCHAIN_FILE=cmake/dos-i686.cmake
# Each program is a static 32-bit ELF linked at 0x00400000 behind the DOS extender's stub.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TARVINO_DOS ON)

if(NOT DOS_TOOLCHAIN_PREFIX)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../tools/dos-toolchain --print
                  OUTPUT_VARIABLE DOS_TOOLCHAIN_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(DOS_TOOLCHAIN_PREFIX ${DOS_TOOLCHAIN_PREFIX} CACHE PATH "Prefix of the i686-elf compiler")
set(CMAKE_C_COMPILER ${DOS_TOOLCHAIN_PREFIX}/bin/i686-elf-gcc)
set(CMAKE_CXX_COMPILER ${DOS_TOOLCHAIN_PREFIX}/bin/i686-elf-g++)
set(CMAKE_AR ${DOS_TOOLCHAIN_PREFIX}/bin/i686-elf-ar)
set(CMAKE_RANLIB ${DOS_TOOLCHAIN_PREFIX}/bin/i686-elf-ranlib)
set(CMAKE_STRIP ${DOS_TOOLCHAIN_PREFIX}/bin/i686-elf-strip)
# There is no C library start-up to link test programs against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# The program brings its own start-up (platform/dos/runtime/crt0.c); the constructor and
# exception-frame objects of the compiler frame the link, crtend.o last.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=crtbegin.o
                OUTPUT_VARIABLE DOS_CRTBEGIN OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=crtend.o
                OUTPUT_VARIABLE DOS_CRTEND OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -nostartfiles -static -Wl,-Ttext-segment=0x00400000 -Wl,-z,noseparate-code -Wl,--gc-sections ${DOS_CRTBEGIN} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -Wl,--start-group -lstdc++ -lm -lc -lgcc -Wl,--end-group ${DOS_CRTEND}")
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT
    "-ffunction-sections -fdata-sections -include ${CMAKE_CURRENT_LIST_DIR}/../platform/dos/runtime/cmath_compat.h")
# Every function starts with the stack check (__fentry__, platform/dos/runtime/crt0.c), and no
# frame may be larger than half the reserve the check keeps below the limit. Compiling only:
# -pg on the link line would ask for a profiling C library.
set(DOS_STACK_CHECK "-pg -mfentry -Wframe-larger-than=16384")
set(CMAKE_C_COMPILE_OBJECT
    "<CMAKE_C_COMPILER> <DEFINES> <INCLUDES> <FLAGS> ${DOS_STACK_CHECK} -o <OBJECT> -c <SOURCE>")
set(CMAKE_CXX_COMPILE_OBJECT
    "<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> ${DOS_STACK_CHECK} -o <OBJECT> -c <SOURCE>")

set(CMAKE_FIND_ROOT_PATH ${DOS_TOOLCHAIN_PREFIX}/i686-elf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
