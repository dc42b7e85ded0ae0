// Hardware exceptions become signals here: a guard installs the handlers once and keeps a chain
// of frames per thread; a signal in a thread with a frame unwinds to the innermost frame with
// siglongjmp. A signal outside every frame goes to the handler that was there before.
#include <csetjmp>
#include <csignal>
#include <mutex>

#include "windows.h"

namespace {

struct Frame {
    sigjmp_buf env;
    Frame *outer;
    volatile DWORD code;
};

thread_local Frame *t_top = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction g_previous[sizeof(kSignals) / sizeof(kSignals[0])];

DWORD code_of(int sig, const siginfo_t *info) {
    switch (sig) {
        case SIGBUS:
            return EXCEPTION_IN_PAGE_ERROR;
        case SIGILL:
            return info && info->si_code == ILL_PRVOPC ? EXCEPTION_PRIV_INSTRUCTION : EXCEPTION_ILLEGAL_INSTRUCTION;
        case SIGFPE:
            return EXCEPTION_INT_DIVIDE_BY_ZERO;
        default:
            return EXCEPTION_ACCESS_VIOLATION;
    }
}

void on_signal(int sig, siginfo_t *info, void *ucontext) {
    if (Frame *f = t_top) {
        f->code = code_of(sig, info);
        siglongjmp(f->env, 1);
    }
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (kSignals[i] != sig) continue;
        const struct sigaction &prev = g_previous[i];
        if (prev.sa_flags & SA_SIGINFO) {
            if (prev.sa_sigaction) {
                prev.sa_sigaction(sig, info, ucontext);
                return;
            }
        } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
            return;
        }
        // The default action: the faulting instruction runs again and ends the process.
        signal(sig, SIG_DFL);
        return;
    }
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction action = {};
            action.sa_sigaction = on_signal;
            action.sa_flags = SA_SIGINFO | SA_NODEFER;
            sigemptyset(&action.sa_mask);
            sigaction(kSignals[i], &action, &g_previous[i]);
        }
    });
}

}  // namespace

DWORD WINAPI GuardedCall(PGUARDED_ROUTINE routine, PVOID context) {
    install_handlers();
    Frame frame;
    frame.outer = t_top;
    frame.code = 0;
    if (sigsetjmp(frame.env, 1) != 0) {
        t_top = frame.outer;
        return frame.code;
    }
    t_top = &frame;
    routine(context);
    t_top = frame.outer;
    return 0;
}
