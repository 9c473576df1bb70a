# The same Windows x64 cross build with clang and lld instead of GCC: a second
# compiler's warnings over the same code. It uses Debian's mingw-w64 headers
# and the MinGW GCC's libstdc++ and winpthreads (posix threads, as the GCC
# build); clang 14 does not find a GCC installed as "12-posix" by itself, so
# its folders are named here. The sysroot keeps the host's /usr/include out.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_SYSROOT /usr/${triple})

file(GLOB gcc_dirs /usr/lib/gcc/${triple}/*-posix)
list(SORT gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET gcc_dirs 0 gcc_dir)
# This asio looks for coroutines in clang only as the old experimental ones.
# The type_info comparison as GCC's target configuration has it for this
# libstdc++ (out of line, names not merged), or clang's inline copy clashes
# with the library's. Thread-local variables emulated, as this libstdc++
# has them (std::call_once).
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${gcc_dir}/include/c++ -isystem ${gcc_dir}/include/c++/${triple} \
-DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 \
-D__GXX_TYPEINFO_EQUALITY_INLINE=0 -D__GXX_MERGED_TYPEINFO_NAMES=0 -femulated-tls")
# lld takes libraries in any order; the GCC driver of the posix flavour
# would add winpthreads by itself.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${gcc_dir} -lpthread")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-exec)
