# The release wheel's toolchain: the environment's own GCC, with an older C
# library in place of the environment's, so that the modules ask the user's
# system for nothing newer than glibc 2.31 has (dev/wheel; the folder is the
# one dev/sysroot makes, named by PATHTRIE_SYSROOT). Read from the
# environment, not the cache, since CMake reads this file again for every
# check it compiles.
set(pathtrie_sysroot "$ENV{PATHTRIE_SYSROOT}")
file(GLOB pathtrie_crti "${pathtrie_sysroot}/usr/lib/*/crti.o")
if(NOT pathtrie_crti)
  message(FATAL_ERROR "PATHTRIE_SYSROOT (\"${pathtrie_sysroot}\") holds no C library: make one with dev/sysroot")
endif()
get_filename_component(pathtrie_sysroot_lib "${pathtrie_crti}" DIRECTORY)
get_filename_component(pathtrie_multiarch "${pathtrie_sysroot_lib}" NAME)

# --sysroot alone moves the C headers and the linker's own search, but
# Debian's GCC still names its own library folders (where the environment's
# libc.so and crti.o lie) before the sysroot's: the sysroot's come first
# here, for the start files (-B) and the libraries (-L). The C++ headers
# stay the compiler's own, matching the libstdc++ linked in.
set(CMAKE_CXX_FLAGS_INIT "--sysroot=${pathtrie_sysroot}")
set(pathtrie_link "--sysroot=${pathtrie_sysroot} -B${pathtrie_sysroot_lib} -L${pathtrie_sysroot}/lib/${pathtrie_multiarch} -L${pathtrie_sysroot_lib}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${pathtrie_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${pathtrie_link}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${pathtrie_link}")

# The static libstdc++ was built against the environment's newer glibc: the
# few functions it takes from there that glibc 2.31 lacks come from the
# project's own compat source (see CMakeLists.txt).
set(PATHTRIE_GLIBC_COMPAT ON)
