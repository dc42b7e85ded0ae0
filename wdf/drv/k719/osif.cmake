morvek_piece(osif
  osif_dpc.cpp
  osif_node.cpp
  osif_pci.cpp
  osif_print.cpp
  osif_timer.cpp)
target_link_libraries(morvek_osif PUBLIC morvek_globals)
