morvek_piece(board
  board_attach.cpp
  board_crc32.cpp
  board_info_section.cpp
  board_spi_flash.cpp
  board_strappings.cpp
  boardrc.cpp)
target_link_libraries(morvek_board PUBLIC morvek_qelacc morvek_qelcan morvek_nucleus morvek_osif)
