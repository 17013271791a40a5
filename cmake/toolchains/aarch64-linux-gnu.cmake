# Cross build for 64-bit Arm Linux with Debian's cross compilers
# (g++-aarch64-linux-gnu); the tests run under user-mode emulation
# (qemu-user-static), named here because binfmt may not be registered.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KIVE_AARCH64_TRIPLE aarch64-linux-gnu)
set(KIVE_AARCH64_SYSROOT /usr/${KIVE_AARCH64_TRIPLE} CACHE PATH "Target libraries and headers")

set(CMAKE_C_COMPILER ${KIVE_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KIVE_AARCH64_TRIPLE}-g++)

# Target libraries and packages come from the target tree (plus whatever the
# caller appends, such as a prefix of cross-built GoogleTest); programs from the host.
list(APPEND CMAKE_FIND_ROOT_PATH ${KIVE_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run the target's programs through this.
find_program(KIVE_QEMU_AARCH64 qemu-aarch64-static)
if(NOT KIVE_QEMU_AARCH64)
  find_program(KIVE_QEMU_AARCH64 qemu-aarch64)
endif()
if(KIVE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KIVE_QEMU_AARCH64};-L;${KIVE_AARCH64_SYSROOT}")
endif()
