#include "osif.h"
#include "qelcan_card.h"

// OS-layer objects of a net (its timers) belong to the card device of the net's card.
WDFDEVICE osif_node_device(PCAN_NODE node) { return node && node->card ? node->card->device : nullptr; }
