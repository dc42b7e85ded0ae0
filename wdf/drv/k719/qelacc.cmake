morvek_piece(qelacc
  qelacc_bittiming.cpp
  qelacc_board.cpp
  qelacc_busmaster.cpp
  qelacc_card_timer.cpp
  qelacc_decode.cpp
  qelacc_irq.cpp
  qelacc_probe.cpp
  qelacc_regdesc.cpp
  qelacc_ring.cpp
  qelacc_timestamp.cpp)
target_link_libraries(morvek_qelacc PUBLIC morvek_nucleus morvek_osif morvek_qelcan)
