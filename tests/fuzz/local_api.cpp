/*
 * Runs one local API server inside the fuzzing process and passes raw bytes to it over TCP. The
 * first call that needs the server builds a two-thread runtime, writes the files to be served,
 * spawns the server task and waits until the port listens; later calls reuse that instance. An
 * exchange then connects, sends and receives in a single poll loop, and counts the reply without
 * judging it. A global pointer to the instance lets the exit handler find the files to delete.
 */
#include "local_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "ipc/http_client.h"
#include "ipc/server.h"
#include "runtime/runtime.h"
#include "runtime/rwlock.h"
#include "runtime/task.h"
#include "utils/file_descriptor.h"

namespace zelto::fuzz {
namespace {

using utils::FileDescriptor;

// Takes the port in host byte order. On failure the result holds a negative descriptor, which
// `exchange` tests for.
FileDescriptor connect_to(std::uint16_t port) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return FileDescriptor();
    }
    return fd;
}

void write_file(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

struct Server {
    std::unique_ptr<runtime::Runtime> runtime;
    runtime::Task task;
    std::uint16_t port = 0;
    std::string directory;
    ipc::FilePaths files;
};

// Global because an `atexit` handler takes no arguments; set once, while the server is being
// built.
Server* running = nullptr;

/// Removes the served files and their directory when the run ends.
void remove_files() {
    for (const std::string* path : {&running->files.alert_log, &running->files.agent_log, &running->files.inventory}) {
        ::unlink(path->c_str());
    }
    ::rmdir(running->directory.c_str());
}

Server& server() {
    static Server* instance = [] {
        auto* s = new Server();  // lives until the process ends: the server never stops
        auto built = runtime::Runtime::build(2);
        if (!built) std::abort();
        s->runtime = std::move(*built);

        char directory[] = "/tmp/zelto-fuzz-api-XXXXXX";
        if (::mkdtemp(directory) == nullptr) std::abort();
        ipc::ServerOptions options;
        s->port = ipc::test_support::free_port();
        options.port = s->port;
        options.idle_timeout = std::chrono::seconds(2);
        options.files.alert_log = std::string(directory) + "/alert.log";
        options.files.agent_log = std::string(directory) + "/agent.log";
        options.files.inventory = std::string(directory) + "/inventory.json";
        // Three cases for the log reader: a record whose `alert_data` is itself JSON in a string,
        // a line that is not JSON, and an empty line.
        write_file(options.files.alert_log,
                   "{\"alert_data\":\"{\\\"ioc_id\\\":\\\"x\\\"}\",\"severity\":\"high\"}\nnot json\n\n");
        write_file(options.files.agent_log, "2026-01-01T00:00:00.000000Z  INFO zelto_agent: line\n");
        write_file(options.files.inventory,
                   "{\"inventory\":{\"network_connections\":[{\"state\":\"Established\",\"remote_port\":\"443\"}]}}");

        auto token = std::make_shared<const std::string>(kToken);
        auto threats = std::make_shared<runtime::RwLock<std::uint64_t>>(3);
        auto last = std::make_shared<runtime::RwLock<std::string>>("2026-01-01T00:00:00Z");
        s->directory = directory;
        s->files = options.files;
        // Must be set before the handler is registered, since `remove_files` dereferences it
        // unchecked.
        running = s;
        std::atexit(remove_files);
        s->task = runtime::Task::spawn(s->runtime->executor(),
                                       ipc::IPCServer::start(token, threats, last, options));
        // The task starts on the runtime's threads, so without this wait the first connection
        // could be refused.
        if (!ipc::test_support::wait_until_listening(s->port)) {
            std::fprintf(stderr, "fuzz: the local API server did not start\n");
            std::abort();
        }
        return s;
    }();
    return *instance;
}

}  // namespace

void ensure_server() { (void)server(); }

std::size_t exchange(std::string_view bytes) {
    FileDescriptor fd = connect_to(server().port);
    if (fd.get() < 0) return 0;
    // Reset on close: a fuzz run opens hundreds of thousands of connections.
    const linger reset{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);

    std::size_t received = 0;
    char buffer[16384];
    std::string_view rest = bytes;
    // One limit for the whole exchange, not for each wait; it is longer than the server's
    // two-second idle timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool half_closed = false;
    for (;;) {
        // Empty input gets here on the first pass, so the server sees end of stream at once.
        if (rest.empty() && !half_closed) {
            ::shutdown(fd.get(), SHUT_WR);
            half_closed = true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // POLLOUT is asked for only while bytes remain; a writable socket would otherwise wake
        // `poll` at once and make the loop spin.
        pollfd p{fd.get(), static_cast<short>(POLLIN | (rest.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;  // the server closed the connection (or reset it)
            received += static_cast<std::size_t>(n);
        }
        if (!rest.empty() && (p.revents & POLLOUT)) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the process. A partial send drops only the bytes taken.
            const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // After a hang-up with data still readable the loop goes on, so the rest of the answer is
        // counted before `recv` ends it.
        if (p.revents & (POLLERR | POLLHUP) && !(p.revents & POLLIN)) break;
    }
    return received;
}

}  // namespace zelto::fuzz
