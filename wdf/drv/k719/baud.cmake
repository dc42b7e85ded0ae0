morvek_piece(baud
  baud_code.cpp
  baud_decode.cpp
  baud_fd.cpp
  baud_node.cpp
  baud_search.cpp)
