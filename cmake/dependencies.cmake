# asio (standalone, header-only) and GoogleTest.

# asio: Debian's libasio-dev lives in /usr/include, which a cross build must
# not search as a whole; expose just asio through a folder of links.
if(CMAKE_CROSSCOMPILING AND EXISTS /usr/include/asio.hpp)
  set(ZEL_ASIO_INCLUDE ${CMAKE_BINARY_DIR}/asio-include)
  file(MAKE_DIRECTORY ${ZEL_ASIO_INCLUDE})
  file(CREATE_LINK /usr/include/asio.hpp ${ZEL_ASIO_INCLUDE}/asio.hpp SYMBOLIC)
  file(CREATE_LINK /usr/include/asio ${ZEL_ASIO_INCLUDE}/asio SYMBOLIC)
else()
  find_path(ZEL_ASIO_INCLUDE asio.hpp REQUIRED)
endif()
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ZEL_ASIO_INCLUDE})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  target_link_libraries(asio INTERFACE ws2_32 mswsock)
endif()

if(ZEL_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # Debian ships GoogleTest's sources; build them with the cross compiler.
    set(ZEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(${ZEL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    # Test infrastructure, as the test programs: unoptimized compiles faster.
    target_compile_options(gtest PRIVATE -O0)
    target_compile_options(gtest_main PRIVATE -O0)
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()
