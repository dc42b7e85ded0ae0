/* The user-mode platform of the library, as the library includes it. Declarations written
 * from the platform's documented behaviour, grouped by area below win32/. */
#ifndef K719_WINDOWS_H
#define K719_WINDOWS_H

#include "win32/types.h"
#include "winerror.h"
#include "win32/last_error.h"
#include "win32/handles.h"
#include "win32/sync.h"
#include "win32/file_io.h"
#include "win32/memory.h"
#include "win32/tls.h"
#include "win32/library.h"
#include "win32/seh.h"
#include "win32/version.h"
#include "win32/message_box.h"
#include "win32/messages.h"
#include "win32/registry.h"
#include "win32/files.h"
#include "winver.h"

#endif /* K719_WINDOWS_H */
