#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "k719sim/kernel_control.h"
#include "kernel_internal.h"
#include "kformat.h"
#include "k719sim/mutex.h"

namespace sim::kernel {
namespace {
sim::Mutex g_lock;
// Made on first use: a library's entry point may print before this file's initialisers ran.
DebugSink &installed_sink() K719_REQUIRES(g_lock) {
    static auto *s = new DebugSink();
    return *s;
}

void default_output(std::string_view text) {
    static const char *target = std::getenv("K719_DBGPRINT");
    if (!target || !*target) return;
    if (std::string_view(target) == "stderr") {
        std::fwrite(text.data(), 1, text.size(), stderr);
        return;
    }
    // Appended to the file named, never through a symbolic link someone put in its place.
    const int fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());  // a lost line is no fault
    ::close(fd);
}
}  // namespace

void set_debug_sink(DebugSink sink) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    installed_sink() = std::move(sink);
}

void debug_output(std::string_view text) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    if (installed_sink())
        installed_sink()(text);
    else
        default_output(text);
}

struct DebugCapture::State {
    mutable sim::Mutex lock;
    std::string text K719_GUARDED_BY(lock);
};

DebugCapture::DebugCapture() : state_(new State) {
    State *s = state_;
    set_debug_sink([s](std::string_view t) {
        sim::LockGuard<sim::Mutex> guard(s->lock);
        s->text.append(t);
    });
}

DebugCapture::~DebugCapture() {
    set_debug_sink(nullptr);
    delete state_;
}

std::string DebugCapture::text() const {
    sim::LockGuard<sim::Mutex> guard(state_->lock);
    return state_->text;
}

std::vector<std::string> DebugCapture::lines() const {
    std::string t = text();
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < t.size()) {
        size_t end = t.find('\n', pos);
        if (end == std::string::npos) end = t.size();
        out.push_back(t.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

bool DebugCapture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

void DebugCapture::clear() {
    sim::LockGuard<sim::Mutex> guard(state_->lock);
    state_->text.clear();
}

}  // namespace sim::kernel

// The platform's debug print keeps at most 512 characters of one message.
ULONG vDbgPrintEx(ULONG, ULONG, PCSTR Format, va_list arglist) {
    char buf[512];
    size_t n = sim::kernel::vformat(buf, sizeof buf, Format, arglist);
    if (n >= sizeof buf) n = sizeof buf - 1;
    sim::kernel::debug_output(std::string_view(buf, n));
    return 0;
}

ULONG DbgPrint(PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    ULONG r = vDbgPrintEx(0, 0, Format, ap);
    va_end(ap);
    return r;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    ULONG r = vDbgPrintEx(ComponentId, Level, Format, ap);
    va_end(ap);
    return r;
}
