#include "platform/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zelto::platform {

namespace {
// A signal handler can reach nothing but process-wide state: the self-pipe.
int interrupt_pipe[2] = {-1, -1};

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
    if (::sigaction(SIGINT, &action, nullptr) != 0) {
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
