morvek_piece(qelcan
  qelcan_board_answers.cpp
  qelcan_watchdog.cpp
  qelcan_callbacks.cpp
  qelcan_dispatch.cpp
  qelcan_dispatch_commands.cpp
  qelcan_dispatch_frames.cpp
  qelcan_device_add.cpp
  qelcan_device_cleanup.cpp
  qelcan_dispatch_settings.cpp
  qelcan_entry.cpp
  qelcan_event_log.cpp
  qelcan_file.cpp
  qelcan_globals.cpp
  qelcan_handle_open.cpp
  qelcan_hardware.cpp
  qelcan_interrupt.cpp
  qelcan_messages.cpp
  qelcan_power.cpp
  qelcan_registry.cpp
  qelcan_removal.cpp
  qelcan_requests.cpp
  qelcan_resources.cpp)
target_link_libraries(morvek_qelcan PUBLIC morvek_nucleus morvek_osif)
target_link_libraries(morvek_qelcan PUBLIC morvek_board morvek_qelacc)
