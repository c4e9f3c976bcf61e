# Helpers shared by the components.

# kestrova_test(<name> SOURCES <files…> LIBS <targets…> [LABELS <labels…>] [ALONE <files…>]
#               [WHOLE <test name> [UNDER <command…>] [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value…>]])
# One GoogleTest executable. Its labels choose its tier: labelled integration, it is a C++ integration
# program (it drives the fakes, a display or a bus), built with KESTROVA_CXX_INTEGRATION_TESTS and
# labelled integration and the given labels; otherwise it is a unit test, built with KESTROVA_UNIT_TESTS
# and labelled unit and the given labels. Its tests are registered with CTest one by one; with WHOLE,
# the program is one CTest test of that name instead, run under UNDER's command when given (a virtual
# display, a session bus of its own), with that time limit and environment.
# With KESTROVA_TEST_PROGRAM_BATCH above 1, the program's sources are compiled that many to a translation
# unit (their headers are read and their templates compiled once per batch): the sources named ALONE
# are compiled on their own, as their helpers at namespace scope share a name with another source's of
# the program, or a using-directive of theirs would reach the sources after them. A source in a batch
# sees the includes of the sources before it: scripts/test_sources_alone.py checks that each compiles
# on its own as well.
function(kestrova_test name)
  cmake_parse_arguments(ARG "" "WHOLE;TIMEOUT" "SOURCES;LIBS;LABELS;UNDER;ENVIRONMENT;ALONE" ${ARGN})
  if("integration" IN_LIST ARG_LABELS)
    set(_built ${KESTROVA_WITH_CXX_INTEGRATION_TESTS})
    set(_labels ${ARG_LABELS})
    list(REMOVE_ITEM _labels unit)
  else()
    set(_built ${KESTROVA_WITH_UNIT_TESTS})
    set(_labels unit ${ARG_LABELS})
    list(REMOVE_DUPLICATES _labels)
  endif()
  if(NOT _built)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(KESTROVA_TEST_CODE_OPTIONS)
    target_compile_options(${name} PRIVATE ${KESTROVA_TEST_CODE_OPTIONS})
  endif()
  if(KESTROVA_TEST_PROGRAM_BATCH GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTROVA_TEST_PROGRAM_BATCH})
    if(ARG_ALONE)
      set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
  set(_tsan_options "")
  if(KESTROVA_TSAN)
    set(_tsan_options "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  if(ARG_WHOLE)
    add_test(NAME ${ARG_WHOLE} COMMAND ${ARG_UNDER} $<TARGET_FILE:${name}>)
    set(_environment ${ARG_ENVIRONMENT})
    if(_tsan_options)
      list(APPEND _environment "${_tsan_options}")
    endif()
    set_tests_properties(${ARG_WHOLE} PROPERTIES LABELS "${_labels}")
    if(ARG_TIMEOUT)
      set_tests_properties(${ARG_WHOLE} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(_environment)
      set_tests_properties(${ARG_WHOLE} PROPERTIES ENVIRONMENT "${_environment}")
    endif()
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # The labels (and the ThreadSanitizer options) are set by a second include file that runs after the
  # discovery: a list passed through gtest_discover_tests' PROPERTIES loses its separators.
  set(_environment "")
  if(_tsan_options)
    set(_environment "ENVIRONMENT \"${_tsan_options}\"")
  endif()
  set(_properties "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${_properties}"
    "foreach(_test IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${_labels}\" ${_environment})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_properties}")
endfunction()

# The Python test programs end as testing/python/ctest_outcome.py says: 0 when their cases passed, 1
# when one failed, and KESTROVA_SKIP_RETURN_CODE when none failed but one was skipped (it needs what the
# machine or the run does not offer). Their CTest tests give that code as SKIP_RETURN_CODE, so that
# CTest shows a skip as skipped, never as passed. A unittest module is run as
# `${Python3_EXECUTABLE} ${KESTROVA_PYTHON_UNITTEST} -v <module>` (what `python3 -m unittest` does, with
# that ending); a program run as a script ends through ctest_outcome.main() or returns its SKIPPED.
set(KESTROVA_SKIP_RETURN_CODE 77)
set(KESTROVA_PYTHON_UNITTEST "${PROJECT_SOURCE_DIR}/testing/python/ctest_outcome.py")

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
  set_property(GLOBAL APPEND PROPERTY KESTROVA_FUZZED_LIBS ${ARG_LIBS})
  get_property(_scheduled GLOBAL PROPERTY KESTROVA_FUZZ_COVERAGE_SCHEDULED)
  if(NOT _scheduled)
    set_property(GLOBAL PROPERTY KESTROVA_FUZZ_COVERAGE_SCHEDULED ON)
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _kestrova_fuzz_coverage)
  endif()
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

# Libraries that wrap third-party code only (Boost.Asio and Beast compiled once): no parser lives there.
set(_kestrova_fuzz_uninstrumented kestrova_asio kestrova_beast)

# Runs once, after every component is added: the libraries that the fuzzers link, and the project's
# static libraries below them, are compiled with libFuzzer's coverage instrumentation
# (-fsanitize=fuzzer-no-link). Without it the fuzzers see only the edges of their own source file and
# mutate blind; with it, every edge and comparison of the parsers guides them. The other targets of
# the fuzz build link the same libraries: the sanitizer runtimes give the instrumentation's hooks a
# do-nothing default (a fuzz build without a sanitizer links libFuzzer's runtime, see CMakeLists.txt).
function(_kestrova_fuzz_coverage)
  get_property(_pending GLOBAL PROPERTY KESTROVA_FUZZED_LIBS)
  set(_instrumented "")
  while(_pending)
    list(POP_FRONT _pending _lib)
    if(NOT TARGET "${_lib}")
      continue()
    endif()
    get_target_property(_aliased "${_lib}" ALIASED_TARGET)
    if(_aliased)
      set(_lib "${_aliased}")
    endif()
    get_target_property(_imported "${_lib}" IMPORTED)
    get_target_property(_type "${_lib}" TYPE)
    if(_imported OR NOT _type STREQUAL "STATIC_LIBRARY" OR "${_lib}" IN_LIST _instrumented
       OR "${_lib}" IN_LIST _kestrova_fuzz_uninstrumented)
      continue()
    endif()
    list(APPEND _instrumented "${_lib}")
    get_target_property(_deps "${_lib}" LINK_LIBRARIES)
    if(_deps)
      list(APPEND _pending ${_deps})
    endif()
  endwhile()
  foreach(_lib IN LISTS _instrumented)
    target_compile_options(${_lib} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
  list(SORT _instrumented)
  list(JOIN _instrumented " " _text)
  message(STATUS "Fuzzer coverage instrumentation: ${_text}")
endfunction()
