// zelto-agent: the endpoint agent daemon. Takes no options; loads its configuration,
// builds the runtime and runs the agent until a stop signal (SIGINT or SIGTERM).
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agent/run_agent.h"
#include "config/load.h"
#include "platform/descriptor_limit.h"
#include "runtime/runtime.h"
#include "telemetry/file_watch.h"

namespace {

// Descriptors 0-2 that are closed at start are reopened on /dev/null, so that later writes to
// standard output or error go nowhere instead of into whatever file gets that number.
void reopen_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    ::signal(SIGPIPE, SIG_IGN);
    reopen_closed_standard_descriptors();
    // A small soft limit would leave the file watch and the engine without descriptors
    // once local API clients hold them; the local API's connection cap follows this limit.
    zelto::platform::raise_descriptor_limit();
#ifdef __APPLE__
    ::pthread_setname_np("main");
#else
    // On Linux the main thread's name is the process name that ps and pgrep show: the
    // daemon keeps its program name, so that it can be found and stopped by that name.
#endif
    // Few malloc arenas: with one per thread the long-running daemon's resident size creeps
    // up in steps as idle arenas keep memory they once used.
    ::mallopt(M_ARENA_MAX, 2);

    auto config = zelto::config::load_config();

    std::optional<std::string> fatal;
    auto runtime = zelto::runtime::Runtime::build(zelto::runtime::worker_count_from_env());
    if (!runtime) {
        fatal = runtime.error().message;
    } else {
        auto result = zelto::agent::run_agent(**runtime, std::move(config));
        // The file-watch threads end before the runtime does (they record detections through
        // it) and before the process does, so that none runs into its exit handlers.
        zelto::telemetry::file::FileCollector::stop_watching();
        (*runtime)->shutdown();
        if (!result) fatal = result.error().message;
    }
    if (fatal) fmt::print(stderr, "Fatal error: {}\n", *fatal);
    return 0;
}
