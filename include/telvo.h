/* The header applications include to use the telvo CAN API library. */
#ifndef TELVO_H
#define TELVO_H

#include "telvo_types.h"
#include "telvo_result.h"

#endif /* TELVO_H */
