#include "platform/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

namespace zelto::platform {

namespace {
// A signal handler can reach nothing but process-wide state: the self-pipe. Each signal writes
// one byte; the wait reads the first, and the pipe, never read again, takes or drops the rest
// without blocking the handler.
int interrupt_pipe[2] = {-1, -1};

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

void on_interrupt(int) {
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] auto written = ::write(interrupt_pipe[1], &byte, 1);
    errno = saved;
}
}  // namespace

bool install_interrupt_handler() {
    if (interrupt_pipe[0] >= 0) return true;
    if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous[std::size(kStopSignals)] {};
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        if (::sigaction(kStopSignals[i], &action, &previous[i]) == 0) continue;
        // The signals already handled get their earlier action back: neither asks for a stop
        // that nothing waits for.
        for (std::size_t j = 0; j < i; ++j) ::sigaction(kStopSignals[j], &previous[j], nullptr);
        ::close(interrupt_pipe[0]);
        ::close(interrupt_pipe[1]);
        interrupt_pipe[0] = interrupt_pipe[1] = -1;
        return false;
    }
    return true;
}

void wait_for_interrupt() {
    if (interrupt_pipe[0] < 0) return;
    for (;;) {
        pollfd fd{interrupt_pipe[0], POLLIN, 0};
        int ready = ::poll(&fd, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        char byte;
        if (::read(interrupt_pipe[0], &byte, 1) == 1) return;
    }
}

}  // namespace zelto::platform
