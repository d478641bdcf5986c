#include "driver/stop_signals.h"

#include <unistd.h>

#include <csignal>

namespace scenediff {
namespace {

volatile std::sig_atomic_t caught = 0;

const int stopSignals[] = {SIGINT, SIGTERM};

void setAction(int sig, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restarted, so that no read or write of the pair in flight fails with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

// Only async-signal-safe calls: the flag, sigaction and write.
extern "C" void onStopSignal(int sig) {
    if (caught != 0) return;
    caught = sig;
    // From now on either signal takes its default action: ends the program at once.
    for (int s : stopSignals) setAction(s, SIG_DFL);
    static const char message[] =
        "scenediff: stopping after the current pair (a second signal ends at once)\n";
    const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    (void)written;
}

}  // namespace

void catchStopSignals() {
    for (int sig : stopSignals) {
        struct sigaction previous = {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        setAction(sig, onStopSignal);
    }
}

int stopSignal() {
    return caught;
}

}  // namespace scenediff
