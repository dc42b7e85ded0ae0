// Internals shared by the files of the kernel stand-in.
#pragma once

#include <functional>
#include <string_view>

#include "ntddk.h"

namespace sim::kernel {

// Stops the run with a message, as the platform's bug check does.
[[noreturn]] void bugcheck(ULONG code, const char *what, ULONG_PTR p1 = 0, ULONG_PTR p2 = 0);

// Checks that a caller runs at or below the level a routine allows.
void require_irql_at_most(KIRQL level, const char *routine);

// A status to fail the named routine with, or STATUS_SUCCESS.
NTSTATUS take_failure(std::string_view routine);

// Kernel handles (threads, registry keys). The table owns one reference of the object.
enum class HandleKind { Thread, Key };
HANDLE handle_insert(HandleKind kind, void *object);
void *handle_lookup(HANDLE handle, HandleKind kind);
// Removes the handle; returns its object or null (the caller drops the reference).
void *handle_remove(HANDLE handle, HandleKind *kind);
void registry_key_close(void *key);
void thread_object_release(void *thread);

// Work that the stand-in runs in its own threads: the framework's passive workers run items at
// passive level.
void passive_worker_queue(std::function<void()> item);
// Dispatcher wakes for thread objects.
void signal_dispatcher_object(DISPATCHER_HEADER *header);

void debug_output(std::string_view text);

}  // namespace sim::kernel
