# Links the executables of the including folder (tests, stand-ins,
# benchmarks) with lld through clang's driver. Debian's MinGW GCC runs the
# GNU ld it was configured with whatever -fuse-ld says, and GNU ld took 21 s
# (31 s beside the compiles) for windows_tests.exe alone, the last step of
# the build; lld links the same objects and libraries in under a second.
# The shipped programs keep GCC's own link (src/ does not include this).
# DLLs keep it too: the stand-in fwpuclnt.dll's exports are GNU ld's.
if(NOT (MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  return()
endif()
find_program(ZEL_CLANG_DRIVER clang++)
find_program(ZEL_LLD ld.lld)
if(NOT ZEL_CLANG_DRIVER OR NOT ZEL_LLD)
  return()
endif()
# GCC's libstdc++, libgcc and winpthreads, which its own driver would find.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name OUTPUT_VARIABLE zel_libgcc
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(zel_gcc_dir "${zel_libgcc}" DIRECTORY)
set(CMAKE_CXX_LINK_EXECUTABLE
    "${ZEL_CLANG_DRIVER} --target=x86_64-w64-mingw32 --sysroot=${CMAKE_FIND_ROOT_PATH} -fuse-ld=lld -L${zel_gcc_dir} \
<FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> -Wl,--out-implib,<TARGET_IMPLIB> <LINK_LIBRARIES> -lpthread")
