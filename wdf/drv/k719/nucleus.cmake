morvek_piece(nucleus
  nucleus_abort.cpp
  nucleus_acceptance.cpp
  nucleus_autobaud.cpp
  nucleus_baud_decode.cpp
  nucleus_baud_reset.cpp
  nucleus_busload.cpp
  nucleus_bitrate.cpp
  nucleus_chunks.cpp
  nucleus_distribute.cpp
  nucleus_done.cpp
  nucleus_events.cpp
  nucleus_fifo.cpp
  nucleus_filter.cpp
  nucleus_handle.cpp
  nucleus_id_range.cpp
  nucleus_idfilter_restore.cpp
  nucleus_ioctl.cpp
  nucleus_node.cpp
  nucleus_obj_table.cpp
  nucleus_stats.cpp
  nucleus_take.cpp
  nucleus_timed.cpp
  nucleus_timers.cpp
  nucleus_tx.cpp
  nucleus_tx_done.cpp
  nucleus_txobj.cpp
  nucleus_txobj_sched.cpp)
# The nucleus reaches the controller layer through qelacc_ctrl.h, whose functions the program
# brings: the driver the controller layer, the nucleus tests a double of it.
target_link_libraries(morvek_nucleus PUBLIC morvek_baud morvek_osif morvek_globals)
