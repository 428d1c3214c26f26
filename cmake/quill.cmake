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
if(QUILL_SANITIZE)
  target_compile_options(quill_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                                  -fno-omit-frame-pointer)
  target_link_options(quill_options INTERFACE -fsanitize=address,undefined)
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
endfunction()

# quill_test(<name> LABEL <unit|net|browser|wine> [DEPS ...] [SOURCES ...] [TIMEOUT <s>])
# One GoogleTest binary. On Linux each test case becomes its own CTest test; under Wine the binary runs as
# one test through the emulator, with a time limit.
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
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS})
  endif()
endfunction()
