# GCC 12 turns some co_await forms into code that dies at run time (a co_await in a condition, a temporary or a
# capturing lambda inside a co_await): every build checks the sources for them and stops when it finds one.

find_program(QUILL_PYTHON3 python3 REQUIRED)
set(quill_coroutine_check ${PROJECT_SOURCE_DIR}/scripts/check-coroutine-rules.py)
set(quill_coroutine_folders src tests bench fuzz)
set(quill_coroutine_globs)
foreach(folder ${quill_coroutine_folders})
  foreach(suffix cpp hpp h ipp)
    list(APPEND quill_coroutine_globs ${PROJECT_SOURCE_DIR}/${folder}/*.${suffix})
  endforeach()
endforeach()
file(GLOB_RECURSE quill_coroutine_sources CONFIGURE_DEPENDS ${quill_coroutine_globs})

set(quill_coroutine_stamp ${CMAKE_BINARY_DIR}/coroutine_rules.stamp)
add_custom_command(OUTPUT ${quill_coroutine_stamp}
  COMMAND ${QUILL_PYTHON3} ${quill_coroutine_check} --self-test --stamp ${quill_coroutine_stamp}
          ${quill_coroutine_folders}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  DEPENDS ${quill_coroutine_check} ${quill_coroutine_sources}
  COMMENT "Checking the sources for co_await forms that GCC 12 miscompiles"
  VERBATIM)
add_custom_target(coroutine_rules ALL DEPENDS ${quill_coroutine_stamp})

if(QUILL_TESTS AND NOT QUILL_FUZZ AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME coroutine_rules COMMAND ${QUILL_PYTHON3} ${quill_coroutine_check} --self-test
                                        ${quill_coroutine_folders}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(coroutine_rules PROPERTIES LABELS unit TIMEOUT 60)
endif()
