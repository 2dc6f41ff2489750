# Cross builds for Debian's architectures with its crossbuild-essential-ARCH
# compilers: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross/debian.cmake
# -DQUILLSEAL_CROSS_ARCH=s390x [-DQUILLSEAL_CROSS_CLANG=ON]. Programs and tests
# run under qemu-user (qemu-user-static), i386 ones natively, on the cross
# libc's own loader. With clang, the cross gcc's headers, libraries and
# binutils are used.
set(QUILLSEAL_CROSS_ARCH "" CACHE STRING "Debian architecture to build for")
option(QUILLSEAL_CROSS_CLANG "Compile with clang instead of the cross gcc" OFF)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLSEAL_CROSS_ARCH QUILLSEAL_CROSS_CLANG)

set(_triplet_i386 i686-linux-gnu)
set(_triplet_armel arm-linux-gnueabi)
set(_triplet_armhf arm-linux-gnueabihf)
set(_triplet_arm64 aarch64-linux-gnu)
set(_triplet_mips64el mips64el-linux-gnuabi64)
set(_triplet_ppc64el powerpc64le-linux-gnu)
set(_triplet_s390x s390x-linux-gnu)
set(_cpu_i386 i686)
set(_cpu_armel arm)
set(_cpu_armhf arm)
set(_cpu_arm64 aarch64)
set(_cpu_mips64el mips64)
set(_cpu_ppc64el ppc64le)
set(_cpu_s390x s390x)
set(_qemu_armel arm)
set(_qemu_armhf arm)
set(_qemu_arm64 aarch64)
set(_qemu_mips64el mips64el)
set(_qemu_ppc64el ppc64le)
set(_qemu_s390x s390x)

set(_triplet ${_triplet_${QUILLSEAL_CROSS_ARCH}})
if(NOT _triplet)
  message(FATAL_ERROR "QUILLSEAL_CROSS_ARCH: one of i386 armel armhf arm64 mips64el ppc64el s390x, not '${QUILLSEAL_CROSS_ARCH}'")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_cpu_${QUILLSEAL_CROSS_ARCH}})
if(QUILLSEAL_CROSS_CLANG)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${_triplet})
  set(CMAKE_CXX_COMPILER_TARGET ${_triplet})
  if(QUILLSEAL_CROSS_ARCH STREQUAL "armel")
    # Debian's armel baseline, which its gcc has built in (clang's is ARMv4T).
    set(CMAKE_C_FLAGS_INIT -march=armv5te)
    set(CMAKE_CXX_FLAGS_INIT -march=armv5te)
  endif()
else()
  set(CMAKE_C_COMPILER ${_triplet}-gcc)
  set(CMAKE_CXX_COMPILER ${_triplet}-g++)
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${_triplet})
set(CMAKE_FIND_ROOT_PATH /usr/${_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(QUILLSEAL_CROSS_ARCH STREQUAL "i386")
  # The amd64 kernel runs i386 programs: they load the cross libc directly,
  # whatever i386 libraries the machine has.
  set(_lib /usr/${_triplet}/lib)
  set(_flags "-Wl,--dynamic-linker=${_lib}/ld-linux.so.2 -Wl,-rpath,${_lib}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${_flags}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath,${_lib}")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${_qemu_${QUILLSEAL_CROSS_ARCH}}-static -L /usr/${_triplet})
endif()
