# Third-party libraries. On Linux they come from Debian's packages (scripts/setup-deps). For Windows,
# scripts/win-deps builds the compiled ones into QUILL_WIN_DEPS_PREFIX, and the header-only ones (Boost, nlohmann-json,
# fmt) are taken from Debian's headers through a folder that holds only them, so /usr/include itself never reaches
# the cross compiler.

find_package(Threads REQUIRED)

add_library(quill_headers INTERFACE)
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(win_headers ${CMAKE_BINARY_DIR}/debian-headers)
  file(MAKE_DIRECTORY ${win_headers})
  foreach(dir boost nlohmann fmt)
    if(NOT EXISTS ${win_headers}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${win_headers}/${dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(quill_headers SYSTEM INTERFACE ${win_headers})
  target_compile_definitions(quill_headers INTERFACE FMT_HEADER_ONLY BOOST_ALL_NO_LIB)
  target_link_libraries(quill_headers INTERFACE ws2_32 mswsock)
else()
  find_package(Boost 1.81 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(fmt REQUIRED)
  # Debian's compiled fmt, so that no batch compiles fmt's own implementation again (the Windows build, which has no
  # such library, takes it header-only).
  target_link_libraries(quill_headers INTERFACE Boost::headers nlohmann_json::nlohmann_json fmt::fmt)
endif()
# Asio's and Beast's non-template code is compiled once, in base (asio_impl.cpp and its two siblings), instead of in
# every batch that includes them.
target_compile_definitions(quill_headers INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION
                                                   BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(quill_headers INTERFACE Threads::Threads)

find_package(OpenSSL 3 REQUIRED)

if((QUILL_TESTS OR QUILL_BENCH) AND NOT QUILL_FUZZ)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    # GoogleTest compiled from Debian's sources with the cross compiler.
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    # GoogleTest's own sources are built as they come, one by one.
    set(CMAKE_UNITY_BUILD OFF)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    set(CMAKE_UNITY_BUILD ${QUILL_UNITY})
  else()
    find_package(GTest REQUIRED)
    include(GoogleTest)
  endif()
endif()
if(QUILL_BENCH)
  find_package(benchmark REQUIRED)
endif()
