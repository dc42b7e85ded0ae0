# The board files: identification and attach, the board table, the info section, the strapping
# report and the serial flash. They and the controller layer call each other (the attach brings
# the cores up; the probe reports the strappings, the debug commands program the flash), so they
# are built into its piece: together they are the board and controller layer.
target_sources(morvek_qelacc PRIVATE
  board_attach.cpp
  board_crc32.cpp
  board_info_section.cpp
  board_spi_flash.cpp
  board_strappings.cpp
  boardrc.cpp)
