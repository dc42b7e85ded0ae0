# The map check on a copy of the driver's files: it passes on the copy as it is, and fails, naming
# the file and the header, once a fault is planted in it.
#   cmake -DDRIVER_DIR=<the driver's folder> -DCHECK=<driver_map_check.cmake> -DSCRATCH=<a folder to
#         copy into> -P driver_map_check_test.cmake
cmake_minimum_required(VERSION 3.20)

function(run_check result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DDRIVER_DIR=${SCRATCH} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(GLOB sources "${DRIVER_DIR}/*.cpp" "${DRIVER_DIR}/*.h")
file(COPY ${sources} ${DRIVER_DIR}/README.md DESTINATION ${SCRATCH})
run_check(result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the check fails on the driver's files as they are:\n${output}")
endif()

# file | line planted at its end | what the check must say
set(cases
  "nucleus_tx.cpp|#include \"qelcan_card.h\"|nucleus_tx.cpp includes qelcan_card.h"
  "nucleus_node.h|#include \"qelacc_regs.h\"|nucleus_node.h includes qelacc_regs.h"
  "nucleus_fifo.cpp|#include   <board.h>|nucleus_fifo.cpp includes board.h"
  "baud_code.cpp|#include \"osif.h\"|baud_code.cpp includes osif.h"
  "osif_dpc.cpp|#include \"nucleus.h\"|osif_dpc.cpp includes nucleus.h"
  "board_crc32.cpp|#include \"qelacc_bm.h\"|board_crc32.cpp includes qelacc_bm.h"
  "stray.cpp|// a file of no layer|stray.cpp belongs to no row of the map")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 line)
  list(GET fields 2 expected)
  set(path ${SCRATCH}/${name})
  set(before "")
  if(EXISTS ${path})
    file(READ ${path} before)
  endif()
  file(WRITE ${path} "${before}${line}\n")
  run_check(result output)
  if(result EQUAL 0 OR NOT output MATCHES "${expected}")
    message(FATAL_ERROR "planted '${line}' in ${name}: the check did not say '${expected}':\n${output}")
  endif()
  if(before STREQUAL "")
    file(REMOVE ${path})
  else()
    file(WRITE ${path} "${before}")
  endif()
endforeach()
