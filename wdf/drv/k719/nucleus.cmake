morvek_piece(nucleus
  nucleus_abort.cpp
  nucleus_baud_reset.cpp
  nucleus_done.cpp
  nucleus_fifo.cpp
  nucleus_handle.cpp
  nucleus_node.cpp
  nucleus_placeholders.cpp
  nucleus_timed.cpp
  nucleus_timers.cpp
  nucleus_tx.cpp
  nucleus_tx_done.cpp)
target_link_libraries(morvek_nucleus PUBLIC morvek_osif morvek_qelcan)
