# The debug commands with the flash sequence, and the register and ring dumps. The flash
# sequence drives the board's serial flash through the board files.
target_sources(morvek_qelacc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qelacc_debug.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qelacc_debug_flash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qelacc_dump.cpp)
