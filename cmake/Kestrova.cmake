# Helpers shared by the components.

# kestrova_test(<name> SOURCES <files…> LIBS <targets…> [LABELS <labels…>])
# One GoogleTest executable whose tests are registered with CTest one by one.
function(kestrova_test name)
  if(NOT KESTROVA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(_labels unit ${ARG_LABELS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # The labels (and the ThreadSanitizer options) are set by a second include file that runs after the
  # discovery: a list passed through gtest_discover_tests' PROPERTIES loses its separators.
  set(_environment "")
  if(KESTROVA_TSAN)
    set(_environment "ENVIRONMENT \"TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp\"")
  endif()
  set(_properties "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${_properties}"
    "foreach(_test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${_labels}\" ${_environment})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_properties}")
endfunction()

# kestrova_fuzzer(<name> SOURCES <files…> LIBS <targets…> [CORPUS <dir>] [SECONDS <n>] [NO_TEST])
# A libFuzzer target, built only with KESTROVA_FUZZ (clang); CTest runs it for a bounded time (with
# NO_TEST, kestrova_fuzzer_test registers its runs).
function(kestrova_fuzzer name)
  if(NOT KESTROVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_TEST" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT ARG_NO_TEST)
    kestrova_fuzzer_test(${name} FUZZER ${name} CORPUS "${ARG_CORPUS}" SECONDS "${ARG_SECONDS}")
  endif()
endfunction()

# kestrova_fuzzer_test(<test name> FUZZER <fuzzer target> [CORPUS <dir>] [SECONDS <n>] [ENVIRONMENT <VAR=value…>])
# One bounded run of a fuzzer, with a corpus folder of its own in the build tree.
function(kestrova_fuzzer_test name)
  if(NOT KESTROVA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "FUZZER;CORPUS;SECONDS" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  set(_corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  set(_seeds "")
  if(ARG_CORPUS)
    set(_seeds "${ARG_CORPUS}")
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
      ${ARG_ENVIRONMENT}
      sh -c "mkdir -p '${_corpus}' && exec \"$0\" -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 '${_corpus}' ${_seeds}" $<TARGET_FILE:${ARG_FUZZER}>)
  # Start-up (sanitizers, the seeds) takes its own time on a loaded machine: never less than 2 minutes.
  math(EXPR _timeout "${ARG_SECONDS} * 10")
  if(_timeout LESS 120)
    set(_timeout 120)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${_timeout})
endfunction()
