// The lock checker's reports: what was found, the locks with the lines that initialised them and
// the sites that took them, then the stop. Written to stderr, where the platform's stops go.
#include "lock_report.h"

#if K719_LOCK_CHECK

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel_internal.h"

// The sanitizers' runtime names a code address with its function, file and line where it is
// linked in; elsewhere the dynamic symbols do.
extern "C" void __sanitizer_symbolize_pc(void *pc, const char *fmt, char *out_buf, size_t out_buf_size)
    __attribute__((weak));

namespace sim::kernel::lock_check {
namespace {

constinit std::mutex g_report_lock;
char g_text[32768];
size_t g_length = 0;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    if (g_length >= sizeof g_text - 1) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(g_text + g_length, sizeof g_text - g_length, format, args);
    va_end(args);
    if (n > 0) g_length = std::min(sizeof g_text - 1, g_length + static_cast<size_t>(n));
}

// A return address named by the call before it.
void say_code(const void *address) {
    if (!address) {
        say("(unknown)");
        return;
    }
    void *call = static_cast<char *>(const_cast<void *>(address)) - 1;
    if (&__sanitizer_symbolize_pc) {
        char names[1024] = {};
        __sanitizer_symbolize_pc(call, "%f %L", names, sizeof names);
        // One name per inlined function, innermost first, each ended by a zero.
        const char *end = names + sizeof names;
        bool first = true;
        for (const char *name = names; name < end && *name; name += std::strlen(name) + 1) {
            say("%s%s", first ? "" : ", inlined in ", name);
            first = false;
        }
        if (!first) return;
    }
    Dl_info info{};
    if (dladdr(call, &info) && info.dli_fname) {
        if (info.dli_sname)
            say("%s+0x%zx ", info.dli_sname, static_cast<size_t>(static_cast<char *>(call) - static_cast<char *>(info.dli_saddr)));
        say("(%s+0x%zx)", info.dli_fname, static_cast<size_t>(static_cast<char *>(call) - static_cast<char *>(info.dli_fbase)));
        return;
    }
    say("%p", call);
}

// A stack from the frame of `site` (the driver's call into the platform) on, or whole when the
// site is not in it.
void say_stack(void *const *frames, int depth, const void *site) {
    int from = 0;
    for (int i = 0; i < depth; ++i)
        if (frames[i] == site) {
            from = i;
            break;
        }
    for (int i = from; i < depth; ++i) {
        say("      #%d ", i - from);
        say_code(frames[i]);
        say("\n");
    }
}

void say_this_stack(const void *site) {
    void *frames[48];
    const int depth = backtrace(frames, 48);
    say_stack(frames, depth, site);
}

const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::fast_mutex: return "fast mutex";
    case Kind::spin_lock: return "spin lock";
    case Kind::interrupt_lock: return "interrupt lock";
    }
    return "lock";
}

void say_class(ClassId cls) {
    const ClassRecord &c = class_record(cls);
    if (!cls) {
        say("a lock never initialised");
        return;
    }
    say("the %s class initialised at ", kind_name(c.kind));
    say_code(c.site);
}

void say_held(const HeldLock &h) {
    say("%s %p (", kind_name(h.kind), h.lock.load(std::memory_order_relaxed));
    say_class(h.cls);
    say("), taken at ");
    say_code(h.site.load(std::memory_order_relaxed));
    say(" at level %u\n", h.level);
}

void say_thread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    say("thread %d (%s)", static_cast<int>(gettid()), name);
}

void say_all_held(const ThreadLocks &t) {
    if (!t.count) {
        say("  it holds no lock\n");
        return;
    }
    say("  it holds, oldest first:\n");
    for (uint32_t i = 0; i < t.count; ++i) {
        say("    ");
        say_held(t.held[i]);
    }
}

[[noreturn]] void stop(const ThreadLocks &t, Rule rule, const void *lock, const char *title,
                       const void *site = nullptr) {
    say("  ");
    say_thread();
    say(" at level %u\n", KeGetCurrentIrql());
    say_all_held(t);
    say("  its stack:\n");
    say_this_stack(site);
    std::fwrite(g_text, 1, g_length, stderr);
    std::fflush(stderr);
    bugcheck(kViolation, title, rule, reinterpret_cast<ULONG_PTR>(lock));
}

void begin(const char *title) {
    g_report_lock.lock();  // held until the stop: one report at a time, and it is the last
    g_length = 0;
    say("*** lock checker: %s\n", title);
}

}  // namespace

void record_thread_and_stack(OrderRecord &r) {
    r.thread = static_cast<pid_t>(gettid());
    pthread_getname_np(pthread_self(), r.thread_name, sizeof r.thread_name);
    r.depth = backtrace(r.stack, kStackDepth);
}

void report_inversion(const ThreadLocks &t, uint32_t held, ClassId taken, Kind kind, const void *site,
                      const OrderRecord *const *chain, size_t links) {
    begin("lock order inverted");
    say("  a %s of ", kind_name(kind));
    say_class(taken);
    say("\n  is taken at ");
    say_code(site);
    say("\n  while this thread holds a %s of ", kind_name(t.held[held].kind));
    say_class(t.held[held].cls);
    say("\n  taken at ");
    say_code(t.held[held].site.load(std::memory_order_relaxed));
    say("\n  but the opposite order was seen before (a deadlock when two threads meet there):\n");
    for (size_t i = 0; i < links; ++i) {
        const OrderRecord &r = *chain[i];
        say("    thread %d (%s) held a lock of ", static_cast<int>(r.thread), r.thread_name);
        say_class(r.from);
        say("\n      taken at ");
        say_code(r.from_site);
        say("\n    and took a lock of ");
        say_class(r.to);
        say("\n      at ");
        say_code(r.to_site);
        say(", from:\n");
        say_stack(r.stack, r.depth, r.to_site);
    }
    stop(t, kOrderInverted, t.held[held].lock.load(std::memory_order_relaxed), "lock order inverted", site);
}

void report_same_class(const ThreadLocks &t, uint32_t held, const void *lock, Kind kind, const void *site) {
    const HeldLock &h = t.held[held];
    const bool same = h.lock.load(std::memory_order_relaxed) == lock;
    begin(same ? "a lock taken again by the thread that holds it" : "two locks of one class held at once");
    say("  a %s %p is taken at ", kind_name(kind), lock);
    say_code(site);
    say(same ? "\n  while this thread holds it already:\n    " :
               "\n  while this thread holds another lock of its class, and locks of one class have no order"
               " of their own:\n    ");
    say_held(h);
    stop(t, kSameClass, lock, same ? "lock taken again by its holder" : "two locks of one class held at once", site);
}

void report_not_holder(const ThreadLocks &t, const void *lock, Kind kind, const void *site,
                       const ThreadLocks *holder) {
    begin("a lock released by a thread that does not hold it");
    say("  a %s %p is released at ", kind_name(kind), lock);
    say_code(site);
    say("\n");
    bool found = false;
    for (uint32_t i = 0; i < t.base && !found; ++i) {
        if (t.held[i].lock.load(std::memory_order_relaxed) != lock) continue;
        say("  by a callback that the platform runs on the thread that holds it; the holder took it as\n    ");
        say_held(t.held[i]);
        found = true;
    }
    for (uint32_t i = 0; holder && !found && i < kMaxHeld; ++i) {
        if (holder->held[i].lock.load(std::memory_order_relaxed) != lock) continue;
        say("  it is held by another thread, which took it at ");
        say_code(holder->held[i].site.load(std::memory_order_relaxed));
        say("\n");
        found = true;
    }
    if (!found) say("  no thread of the checker's knowledge holds it\n");
    stop(t, kNotHolder, lock, "lock released by a thread that does not hold it", site);
}

void report_out_of_order(const ThreadLocks &t, uint32_t released, uint32_t later, const void *site) {
    begin("a fast mutex released before one taken after it");
    say("  at ");
    say_code(site);
    say(" this thread releases\n    ");
    say_held(t.held[released]);
    say("  while it still holds, taken after it,\n    ");
    say_held(t.held[later]);
    say("  the release lowers the level below the one the later mutex needs\n");
    stop(t, kMutexReleaseLevel, t.held[released].lock.load(std::memory_order_relaxed),
         "fast mutex released out of order", site);
}

void report_mutex_release_level(const ThreadLocks &t, uint32_t released, const void *site) {
    begin("a fast mutex released at another level than its acquisition raised to");
    say("  at ");
    say_code(site);
    say(" at level %u this thread releases\n    ", KeGetCurrentIrql());
    say_held(t.held[released]);
    stop(t, kMutexReleaseLevel, t.held[released].lock.load(std::memory_order_relaxed),
         "fast mutex released at another level", site);
}

void report_level_below_spin_lock(const ThreadLocks &t, uint32_t held, KIRQL level, const void *site) {
    begin("the level lowered below that of a held spin lock");
    say("  at ");
    say_code(site);
    say(" the level goes down to %u while this thread holds\n    ", level);
    say_held(t.held[held]);
    stop(t, kLevelBelowSpinLock, t.held[held].lock.load(std::memory_order_relaxed),
         "level lowered below a held spin lock", site);
}

void report_level_violation(const ThreadLocks &t, const char *routine, KIRQL level, KIRQL allowed) {
    begin("a routine called above the level it allows");
    say("  %s is called at level %u; it allows at most %u\n", routine, level, allowed);
    bool any = false;
    for (uint32_t i = 0; i < t.count; ++i) {
        if (t.held[i].kind == Kind::fast_mutex) continue;
        if (!any) say("  the spin locks this thread holds (a wait or a fast mutex needs them released):\n");
        say("    ");
        say_held(t.held[i]);
        any = true;
    }
    say_all_held(t);
    say("  its stack:\n");
    say_this_stack(nullptr);
    std::fwrite(g_text, 1, g_length, stderr);
    std::fflush(stderr);
    bugcheck(IRQL_NOT_LESS_OR_EQUAL, routine, level, allowed);
}

void report_held_at_return(const ThreadLocks &t, uint32_t held, const Callback &callback) {
    begin("a lock still held when a callback returns to the platform");
    say("  %s returns while this thread still holds what it took:\n    ", callback.what);
    say_held(t.held[held]);
    stop(t, kHeldAtReturn, t.held[held].lock.load(std::memory_order_relaxed), "lock held at return to the platform");
}

void report_level_at_return(const ThreadLocks &t, const Callback &callback, KIRQL called_at) {
    begin("a callback returns at another level than it was called at");
    say("  %s was called at level %u and returns at %u\n", callback.what, called_at, KeGetCurrentIrql());
    stop(t, kLevelAtReturn, nullptr, "callback returned at another level");
}

void report_too_many_held(const ThreadLocks &t) {
    begin("more locks held at once than the checker keeps");
    say("  a thread holds %u locks\n", kMaxHeld);
    stop(t, kTooMany, nullptr, "too many locks held");
}

void report_too_many(uint32_t limit, const char *what) {
    begin("more than the checker keeps");
    say("  more than %u %s in one process\n", limit, what);
    stop(this_thread(), kTooMany, nullptr, "too many lock classes or orders");
}

void report_note(const char *text) {
    std::lock_guard<std::mutex> guard(g_report_lock);
    std::fprintf(stderr, "lock checker: %s\n", text);
}

}  // namespace sim::kernel::lock_check

#endif
