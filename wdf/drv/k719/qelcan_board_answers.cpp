// Whether a board still answers: a board that was pulled out or stopped answering reads all
// ones, here in its System-ID word, which a working board never shows.
#include "board.h"
#include "qelacc_regs.h"
#include "qelcan_pnp.h"

bool qelcan_board_answers(PCAN_CARD card) {
    return !card->bar0 || qelacc_read_le(card->bar0, BOARD_SYSTEM_ID) != 0xFFFFFFFFu;
}
