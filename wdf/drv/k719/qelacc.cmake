morvek_piece(qelacc
  qelacc_bittiming.cpp
  qelacc_board.cpp
  qelacc_busmaster.cpp
  qelacc_card_timer.cpp
  qelacc_ctrl_ioctl.cpp
  qelacc_ctrl_node.cpp
  qelacc_decode.cpp
  qelacc_error_state.cpp
  qelacc_filter_hook.cpp
  qelacc_tx_abort.cpp
  qelacc_tx_kick.cpp
  qelacc_txfifo.cpp
  qelacc_ei.cpp
  qelacc_gpio.cpp
  qelacc_ioport.cpp
  qelacc_lin.cpp
  qelacc_timeslice.cpp
  qelacc_irq.cpp
  qelacc_probe.cpp
  qelacc_regdesc.cpp
  qelacc_ring.cpp
  qelacc_timestamp.cpp)
target_link_libraries(morvek_qelacc PUBLIC morvek_nucleus morvek_baud morvek_osif morvek_globals)
# The controller layer as a program takes it: whole. The nucleus and the interface layer call it
# (through qelacc_ctrl.h and the board's start and stop) without linking it, so that a program
# chooses its controller layer: the driver this one, the tests of the layers above it a double.
# Linked whole, every function they call is there wherever they stand on the link line.
add_library(morvek_controller INTERFACE)
target_link_libraries(morvek_controller INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,morvek_qelacc>")
include(${CMAKE_CURRENT_LIST_DIR}/qelacc_debug.cmake)
