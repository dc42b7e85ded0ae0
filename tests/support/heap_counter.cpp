#include "k719_test/heap_counter.h"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_COUNTER_SANITIZER 1
// The sanitizers' runtime calls these for every block, whatever took it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
#endif

namespace heap_counter {
namespace {

constexpr int kDepth = 24;
constexpr size_t kKept = 16;

std::atomic<bool> g_on{false};
// While start() checks that blocks are seen, only its own thread's count: another thread's block
// (a driver thread's) would make the check pass for the wrong reason, and its stack would be
// written while start() clears them.
std::atomic<bool> g_self_check{false};
thread_local bool t_self_check = false;
std::atomic<bool> g_self_seen{false};
std::atomic<uint64_t> g_count{0};
std::array<std::array<void *, kDepth>, kKept> g_stacks{};
std::array<int, kKept> g_depths{};
thread_local bool t_inside = false;

void count_one() {
    if (g_self_check.load(std::memory_order_relaxed)) {
        if (t_self_check) g_self_seen.store(true);
        return;
    }
    if (!g_on.load(std::memory_order_relaxed) || t_inside) return;
    t_inside = true;
    const uint64_t n = g_count.fetch_add(1);
    if (n < kKept) g_depths[n] = backtrace(g_stacks[n].data(), kDepth);
    t_inside = false;
}

#ifdef HEAP_COUNTER_SANITIZER
void on_malloc(const volatile void *, size_t) { count_one(); }
void on_free(const volatile void *) {}
struct Install {
    Install() { __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free); }
} g_install;
#endif

}  // namespace

bool start() {
    // The first stack walk loads the unwinder, which allocates: do it before counting.
    void *frames[4];
    backtrace(frames, 4);
    // A counter that counts nothing would find every path clean: it must see a block of its own.
    t_self_check = true;
    g_self_check.store(true);
    void *volatile block = std::malloc(1);
    std::free(block);
    g_self_check.store(false);
    t_self_check = false;
    g_count.store(0);
    g_on.store(true);
    return g_self_seen.exchange(false);
}

uint64_t stop() {
    g_on.store(false);
    return g_count.load();
}

std::string stacks() {
    std::string text;
    const size_t kept = std::min<uint64_t>(g_count.load(), kKept);
    for (size_t i = 0; i < kept; ++i) {
        char **names = backtrace_symbols(g_stacks[i].data(), g_depths[i]);
        for (int f = 0; names && f < g_depths[i]; ++f) text += std::string("  ") + names[f] + "\n";
        std::free(names);
        text += "\n";
    }
    return text;
}

}  // namespace heap_counter

#ifndef HEAP_COUNTER_SANITIZER
// Without a sanitizer's hooks the C library's allocator is wrapped; operator new comes here too.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t size) {
    heap_counter::count_one();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    heap_counter::count_one();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    heap_counter::count_one();
    return __libc_realloc(p, size);
}
}
#endif
