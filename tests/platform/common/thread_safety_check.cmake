# Proves that the Clang thread-safety build catches a guarded field touched without its lock:
# guarded_access.cpp compiles with -Wthread-safety -Werror as it is and fails to with UNGUARDED.
#   cmake -DCLANGXX=<clang++> -DINCLUDE_DIR=<platform/common/include> -DSOURCE=<guarded_access.cpp> -P thread_safety_check.cmake
set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror -I${INCLUDE_DIR} ${SOURCE})
execute_process(COMMAND ${CLANGXX} ${flags} RESULT_VARIABLE guarded ERROR_VARIABLE guarded_err)
if(NOT guarded EQUAL 0)
  message(FATAL_ERROR "the access under its lock was rejected:\n${guarded_err}")
endif()
execute_process(COMMAND ${CLANGXX} ${flags} -DUNGUARDED RESULT_VARIABLE unguarded ERROR_VARIABLE unguarded_err)
if(unguarded EQUAL 0 OR NOT unguarded_err MATCHES "requires holding mutex 'lock'")
  message(FATAL_ERROR "the access without its lock was not reported:\n${unguarded_err}")
endif()
