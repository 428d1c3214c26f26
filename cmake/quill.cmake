# Build conventions shared by every module, test, benchmark and fuzz target.

add_library(quill_options INTERFACE)
target_compile_features(quill_options INTERFACE cxx_std_20)
target_include_directories(quill_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(quill_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers>)
if(QUILL_WERROR)
  target_compile_options(quill_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports overlaps inside libstdc++'s own string code at -O3 that cannot happen (its bug 105651).
  target_compile_options(quill_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC collects its garbage from 128 MB of heap on, again each time the heap doubles; a batch of coroutine-heavy
  # files holds 1 to 3 GB, so it collects often, for little. From 1 GB on, at each tripling: 7 % less CPU for the
  # largest batch, for 10 % more memory at its peak.
  target_compile_options(quill_options INTERFACE --param=ggc-min-expand=200 --param=ggc-min-heapsize=1048576)
endif()
if(QUILL_SANITIZE)
  target_compile_options(quill_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                                  -fno-omit-frame-pointer)
  target_link_options(quill_options INTERFACE -fsanitize=address,undefined)
  # A sanitized executable linked position-independent carries about three million relative relocations (the
  # sanitizers' per-check and per-global records point at strings and globals), and the loader applies them all at
  # every start: over half a second of CPU per process, paid by each of the ~900 test processes and by every copy of
  # the program a test starts. Linked at a fixed address, it has none to apply.
  target_link_options(quill_options INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # gold links these large debug objects in about half the CPU of the default GNU ld (lld 14 crashed on them).
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=gold QUILL_LINKER_GOLD)
  if(QUILL_LINKER_GOLD)
    target_link_options(quill_options INTERFACE -fuse-ld=gold)
  endif()
endif()
if(QUILL_FUZZ)
  target_compile_options(quill_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(quill_options INTERFACE -fsanitize=address,undefined)
endif()
if(WIN32)
  # Unicode Win32 entry points, no min/max macros, Windows 10 API level.
  target_compile_definitions(quill_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                     _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  target_link_options(quill_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()

# A cold build spends its time instantiating and generating Asio's coroutine machinery, again in every file that
# uses it, far more than parsing the headers. Compiling a target's files in batches does that once per batch: a
# third of the compile time for the coroutine-heavy modules (six ICE agent files: 52 s of CPU batched, 154 s one by
# one). A name that two files of one target both define at namespace scope (an anonymous namespace included) would
# then clash, or worse, pick the other file's overload: a helper two files share lives in one header, and a file's
# own helpers have names of their own. Where a file must keep such a name, mark it SKIP_UNITY_BUILD_INCLUSION.
# Sixteen files a batch: the files of one target share most of their headers and instantiations, so fewer, larger
# batches repeat less of that work (the sanitized build on two cores: 17 % less CPU than with eight). A full build
# still has far more batches (about eighty) than a small machine has cores, and the largest stays a few minutes of one
# core's work.
option(QUILL_UNITY "Compile each target's sources in batches (a unity build)" ON)
if(QUILL_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes a batched .cpp file for a header, and a coroutine frame holding a type of the file's anonymous
    # namespace for a type that headers would share.
    target_compile_options(quill_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()

# Precompiled headers parse the common headers once per build. With GCC 12, -g and the sanitizers, loading the
# 230 MB header costs a file more than parsing saves (measured: a small file 2 s without, 11 s with; a coroutine-heavy
# one no faster), so they are off unless asked for.
option(QUILL_PCH "Compile with the shared precompiled headers (cmake/pch/)" OFF)

if(QUILL_PCH)
  # ccache hits on files built with a precompiled header only when it may overlook __DATE__/__TIME__, macros that
  # the header's users define, and the header's fresh timestamp.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    find_program(QUILL_ENV env REQUIRED)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${QUILL_ENV}
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang checks a header's timestamp against its precompiled copy, which a copy out of ccache would fail.
    target_compile_options(quill_options INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
endif()

# quill_pch(<target> [TESTS]): the target compiles with a precompiled header made once per build and reused by every
# target whose compile flags are the same: the modules' one (made by quill_base), or with TESTS the tests' one, which
# adds GoogleTest (made by quill_test_support).
function(quill_pch target)
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  if(NOT QUILL_PCH)
    return()
  endif()
  if(P_TESTS)
    set(owner quill_test_support)
    set(header ${PROJECT_SOURCE_DIR}/cmake/pch/quill_test_pch.hpp)
  else()
    set(owner quill_base)
    set(header ${PROJECT_SOURCE_DIR}/cmake/pch/quill_pch.hpp)
  endif()
  if(target STREQUAL owner)
    target_precompile_headers(${target} PRIVATE ${header})
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# quill_module(<name> [DEPS <targets>...] [SOURCES <files>...])
# One static library per folder of src/, named quill_<name>. Without SOURCES the folder's own .cpp files are
# taken (not those of subfolders).
function(quill_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(quill_${name} STATIC ${M_SOURCES})
  target_link_libraries(quill_${name} PUBLIC quill_options ${M_DEPS})
  quill_pch(quill_${name})
endfunction()

set(QUILL_TEST_GROUP 8 CACHE STRING "Test cases a Linux test process runs (ctest runs each group as one test)")

# quill_test(<name> LABEL <unit|net|browser|wine> [DEPS ...] [SOURCES ...] [TIMEOUT <s>])
# One GoogleTest binary. On Linux its cases become CTest tests of a few cases each (one each for browser
# binaries); under Wine the binary runs as one test through the emulator, with a time limit.
function(quill_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "DEPS;SOURCES" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE quill_options ${T_DEPS} quill_test_main)
  quill_pch(${name} TESTS)
  if(CMAKE_CROSSCOMPILING)
    # Windows test binaries are built on demand: `make windows-test` builds those that run under Wine.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    if(T_LABEL STREQUAL "wine")
      if(NOT TARGET wine_tests)
        add_custom_target(wine_tests)
      endif()
      add_dependencies(wine_tests ${name})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  else()
    # A headless browser keeps more than one core busy: a browser test counts as two of ctest's jobs, so that a
    # full parallel run does not starve the browsers (and their multicast answers) of time.
    set(T_PROCESSORS 1)
    if(T_LABEL STREQUAL "browser")
      set(T_PROCESSORS 2)
    endif()
    # ctest lists the binary's cases when it starts and runs them a group per process (cmake/test-chunks.cmake):
    # a browser case alone, since each takes seconds and a failure is then named by ctest itself; others
    # QUILL_TEST_GROUP at a time (1 gives every case its own CTest test, named after it, for `ctest -R`). The
    # time limit is the per-case one times the cases in the group.
    set(per_group ${QUILL_TEST_GROUP})
    if(T_LABEL STREQUAL "browser")
      set(per_group 1)
    endif()
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_groups.cmake)
    file(GENERATE OUTPUT ${include_file} CONTENT
"include([==[${PROJECT_SOURCE_DIR}/cmake/test-chunks.cmake]==])
quill_add_test_chunks([==[${name}]==] [==[$<TARGET_FILE:${name}>]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==] ${T_LABEL} ${T_TIMEOUT} ${T_PROCESSORS} ${per_group})
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endif()
endfunction()
