# The driver-wide values (qelcan_globals.cpp), set at driver start and read by every layer: a
# piece of their own, so that reading them links no layer.
morvek_piece(globals qelcan_globals.cpp)
