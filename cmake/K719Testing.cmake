# k719_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT <seconds>])
# One GoogleTest binary per call, registered with CTest as one test, with a time limit
# (cmake/K719TestLimits.cmake; 60 s unless TIMEOUT gives another).
# Label "threaded" marks binaries that the ThreadSanitizer run also executes; label "machine"
# marks those that boot a simulated machine, which scripts/stress.sh runs again and again under load.
# The target threaded_tests builds what the tests labelled "threaded" run, and nothing else: the
# ThreadSanitizer tree of scripts/test.sh builds only that.
add_custom_target(threaded_tests)
# The test programs share one precompiled header: GoogleTest and the standard headers they use
# most, which each test source would otherwise parse again (most of a test tree's compile time).
# Every test program is compiled with the flags of this target (the tree's own, GoogleTest's
# definitions), which the precompiled header needs; -Winvalid-pch with -Werror says if not.
add_library(k719_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cpp)
target_link_libraries(k719_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
# Compiled as the test programs are, as code for an executable (an object library would be -fPIC).
set_target_properties(k719_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(k719_test_pch PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
target_precompile_headers(k719_test_pch PRIVATE
  <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstring> <deque> <filesystem>
  <fstream> <functional> <future> <map> <memory> <mutex> <string> <thread> <vector>)

# The header is C++: a test program's C sources (the C API as a C program sees it) go without.
function(k719_test_reuse_pch name)
  foreach(source ${ARGN})
    if(source MATCHES "\\.c$")
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_precompile_headers(${name} REUSE_FROM k719_test_pch)
endfunction()

function(k719_threaded_test name labels)
  if("threaded" IN_LIST labels)
    add_dependencies(threaded_tests ${name})
  endif()
endfunction()

function(k719_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  k719_test_reuse_pch(${name} ${T_SOURCES})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${K719_TEST_TIMEOUT_DEFAULT})
  endif()
  k719_test_timeout(${name} ${T_TIMEOUT})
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

# k719_add_app_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT <seconds>])
# A GoogleTest program that uses the libraries as an application does: it links the shared
# libraries (libtelvo.so, libpraven.so), boots the machine inside them on its first open, and
# runs on a machine state directory of its own, made for the run and removed after it. Label it
# "machine" as well: it boots one.
function(k719_add_app_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  k719_test_reuse_pch(${name} ${T_SOURCES})
  add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/tests/support/fresh-machine.sh $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT K719_MACHINE_PROGRAM=$<TARGET_FILE:k719-machine>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${K719_TEST_TIMEOUT_DEFAULT})
  endif()
  k719_test_timeout(${name} ${T_TIMEOUT})
  add_dependencies(${name} k719-machine)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  k719_threaded_test(${name} "${T_LABELS}")
endfunction()
