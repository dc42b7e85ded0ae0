morvek_piece(qelcan
  qelcan_entry.cpp
  qelcan_globals.cpp
  qelcan_registry.cpp)
