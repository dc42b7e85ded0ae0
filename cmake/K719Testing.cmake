# k719_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest binary per call, registered with CTest as one test.
# Label "threaded" marks binaries that the ThreadSanitizer run also executes; label "machine"
# marks those that boot a simulated machine, which scripts/stress.sh runs again and again under load.
function(k719_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# k719_add_bench(<name> SOURCES ... [LIBS ...]): built only when Google Benchmark is present.
function(k719_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
