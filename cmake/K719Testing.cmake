# k719_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest binary per call, registered with CTest as one test.
# Label "threaded" marks binaries that the ThreadSanitizer run also executes; label "machine"
# marks those that boot a simulated machine, which scripts/stress.sh runs again and again under load.
# The target threaded_tests builds what the tests labelled "threaded" run, and nothing else: the
# ThreadSanitizer tree of scripts/test.sh builds only that.
add_custom_target(threaded_tests)
function(k719_threaded_test name labels)
  if("threaded" IN_LIST labels)
    add_dependencies(threaded_tests ${name})
  endif()
endfunction()

function(k719_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  k719_threaded_test(${name} "${T_LABELS}")
endfunction()

# k719_add_bench(<name> SOURCES ... [LIBS ...] [OWN_MAIN]): built only when Google Benchmark is
# present. The program gets the benchmarks' main (bench/support: load average, hand-off cost and
# every figure in hand-offs) unless it has its own main (OWN_MAIN), which then prints the same
# context through k719_bench_context.
function(k719_add_bench name)
  cmake_parse_arguments(B "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  if(B_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${B_LIBS} k719_bench_context benchmark::benchmark Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${B_LIBS} k719_bench_main benchmark::benchmark Threads::Threads)
  endif()
endfunction()

# k719_add_app_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest program that uses the libraries as an application does: it links the shared
# libraries (libtelvo.so, libpraven.so), boots the machine inside them on its first open, and
# runs on a machine state directory of its own, made for the run and removed after it. Label it
# "machine" as well: it boots one.
function(k719_add_app_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/fresh-machine.sh $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT K719_MACHINE_PROGRAM=$<TARGET_FILE:k719-machine>)
  add_dependencies(${name} k719-machine)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  k719_threaded_test(${name} "${T_LABELS}")
endfunction()
