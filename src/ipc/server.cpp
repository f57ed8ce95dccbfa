// The listener of the local API: binds 127.0.0.1, keeps the connection limit (closing the
// connection idle the longest to make room, also when accepting finds no free descriptor),
// and gives every accepted connection one coroutine, which looks at the first bytes to
// choose between HTTP/2 (the client preface) and HTTP/1.1. The connections are dealt in
// turn to the runtime's lanes (one thread each, so a connection needs no strand there and
// the lanes share no queue); on an executor without lanes each gets a strand of its own.
#include "ipc/server.h"

#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include "ipc/protocols.h"
#include "logging/log.h"
#include "runtime/lanes.h"
#include "utils/result.h"

namespace zelto::ipc {
namespace {

using tcp = asio::ip::tcp;
namespace beast = boost::beast;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
/// Connection requests the system may hold until they are accepted.
constexpr int kListenBacklog = 1024;
/// Back-off while descriptors or buffers run out.
constexpr auto kRetryPause = std::chrono::milliseconds(20);
/// While a connection closed to free its descriptor is still closing: how often to look,
/// and how many times at most before accepting is tried again anyway.
constexpr auto kClosingCheckPause = std::chrono::milliseconds(1);
constexpr int kClosingChecks = 200;

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

/// Set once a connection's socket is closed, so its descriptor is free again.
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

/// The open connections: their number keeps the limit, the one idle the longest makes
/// room at the limit or when accepting finds no free descriptor, and their closers end
/// them when the server stops. Shared by the listener and every connection.
class ConnectionRegistry {
public:
    /// Registers a connection whose `closer` sets `closed` once the socket is closed; none
    /// once the server has stopped.
    std::optional<std::uint64_t> add(std::function<void()> closer, std::shared_ptr<const detail::Activity> activity,
                                     ClosedFlag closed) {
        std::lock_guard lock(mutex_);
        if (stopped_) return std::nullopt;
        const std::uint64_t id = next_id_++;
        entries_.emplace(id, Entry{std::move(closer), std::move(activity), std::move(closed)});
        return id;
    }

    void remove(std::uint64_t id) {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = entries_.erase(id) == 1 && entries_.empty();
        }
        if (last) release_idle_memory();
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    /// Closes the connection that has made no progress for the longest time and stops
    /// counting it at once; gives the flag that tells when its socket is closed, none when
    /// there is no connection.
    ClosedFlag close_longest_idle() {
        std::function<void()> close;
        ClosedFlag closed;
        {
            std::lock_guard lock(mutex_);
            auto oldest = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (oldest == entries_.end() || it->second.activity->last() < oldest->second.activity->last()) {
                    oldest = it;
                }
            }
            if (oldest == entries_.end()) return nullptr;
            close = std::move(oldest->second.close);
            closed = std::move(oldest->second.closed);
            entries_.erase(oldest);
        }
        close();
        return closed;
    }

    /// Closes every open connection and refuses new ones.
    void stop() {
        std::unordered_map<std::uint64_t, Entry> entries;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            entries.swap(entries_);
        }
        for (auto& [id, entry] : entries) entry.close();
    }

private:
    /// Hands the memory that a burst of connections left free back to the system, at most
    /// once a second: the allocator keeps it in its per-thread pools otherwise.
    void release_idle_memory() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = last_trim_.load(std::memory_order_relaxed);
        const auto second = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
        if (now - last < second || !last_trim_.compare_exchange_strong(last, now)) return;
        ::malloc_trim(0);
    }

    struct Entry {
        std::function<void()> close;
        std::shared_ptr<const detail::Activity> activity;
        ClosedFlag closed;
    };
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 0;
    bool stopped_ = false;
    std::atomic<std::chrono::steady_clock::rep> last_trim_{0};
};

/// Leaves the registry when the connection's coroutine ends, however it ends.
struct Registration {
    std::shared_ptr<ConnectionRegistry> registry;
    std::uint64_t id;
    Registration(std::shared_ptr<ConnectionRegistry> r, std::uint64_t i) : registry(std::move(r)), id(i) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { registry->remove(id); }
};

/// True when the bytes read so far could still be the start of the HTTP/2 preface.
bool may_be_preface(const beast::flat_buffer& buffer) {
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    return detail::kHttp2Preface.substr(0, got.size()) == got;
}

asio::awaitable<void> serve_connection(std::shared_ptr<detail::Connection> connection,
                                       std::shared_ptr<const detail::ServerContext> context,
                                       std::shared_ptr<ConnectionRegistry> registry, std::uint64_t id,
                                       std::shared_ptr<detail::Activity> activity) {
    Registration registration(std::move(registry), id);
    const auto opened = detail::Clock::now();
    // The first request, whatever its protocol, must arrive whole in the request time.
    const auto first_deadline = opened + detail::request_time(context->options);
    beast::flat_buffer buffer;
    // Read no further than the preface's length: an HTTP/1.1 request may be shorter.
    connection->expires_at(first_deadline);
    while (buffer.size() < detail::kHttp2Preface.size()) {
        auto [error, n] = co_await connection->socket().async_read_some(
            buffer.prepare(detail::kHttp2Preface.size() - buffer.size()), kTuple);
        if (error) {
            connection->close();
            co_return;
        }
        buffer.commit(n);
        if (!may_be_preface(buffer)) break;
    }
    if (buffer.size() == detail::kHttp2Preface.size() && may_be_preface(buffer)) {
        co_await detail::serve_http2(*connection, buffer, *context, *activity, opened);
    } else {
        co_await detail::serve_http1(*connection, buffer, *context, *activity, first_deadline);
    }
    connection->close();
}

/// The plain executor under the task's strand, so that connections get lanes or strands
/// of their own instead of queueing behind the listener's.
asio::any_io_executor io_executor_of(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

Result<void> open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    // Room for a burst of clients: at the connection limit each new one closes the longest
    // idle connection, but a client whose connection request finds the queue full is
    // dropped and only retries after a second.
    if (!error) acceptor.listen(kListenBacklog, error);
    if (error) return make_error(fmt::format("error binding to {}: {}", endpoint_text(endpoint), error.message()));
    return ok_result();
}

/// Accepting found the process's or the system's descriptor table full.
bool is_descriptor_shortage(const boost::system::error_code& error) {
    return error.category() == boost::system::system_category() &&
           (error.value() == EMFILE || error.value() == ENFILE);
}

/// Accept failures that concern one client or a passing shortage, not the listener.
bool is_transient(const boost::system::error_code& error) {
    using std::errc;
    const auto e = static_cast<errc>(error.value());
    if (error.category() != boost::system::system_category()) return false;
    switch (e) {
        case errc::connection_aborted:
        case errc::connection_reset:
        case errc::connection_refused:
        case errc::protocol_error:
        case errc::operation_not_permitted:
        case errc::network_down:
        case errc::network_unreachable:
        case errc::host_unreachable:
        case errc::too_many_files_open:
        case errc::too_many_files_open_in_system:
        case errc::no_buffer_space:
        case errc::not_enough_memory:
        case errc::interrupted:
        case errc::resource_unavailable_try_again:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::steady_clock::duration duration) {
    timer.expires_after(duration);
    auto [error] = co_await timer.async_wait(kTuple);
    if (error == asio::error::operation_aborted) throw_cancelled();
}

/// True when a client waits in the listen queue. The system refuses an accept for want of
/// descriptors before it looks at the queue, so the refusal alone does not tell.
bool client_waiting(tcp::acceptor& acceptor) {
    pollfd listener{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&listener, 1, 0) == 1 && (listener.revents & POLLIN) != 0;
}

/// With no descriptor for a waiting client, the connection idle the longest gives up its
/// own: accepting goes on once that one is closed, so that one waiting client closes one
/// connection. With nobody waiting, or no connection to close (the shortage lies
/// elsewhere), accepting is tried again after a pause.
asio::awaitable<void> make_room(tcp::acceptor& acceptor, ConnectionRegistry& registry, asio::steady_timer& timer) {
    const ClosedFlag closed = client_waiting(acceptor) ? registry.close_longest_idle() : nullptr;
    if (!closed) {
        co_await pause(timer, kRetryPause);
        co_return;
    }
    for (int check = 0; check < kClosingChecks && !closed->load(std::memory_order_acquire); ++check) {
        co_await pause(timer, kClosingCheckPause);
    }
}

/// The executor a new connection runs on: a lane of the runtime, else a strand of its own;
/// every step of the connection then runs on one thread at a time, its closer's included.
asio::any_io_executor connection_executor_of(runtime::Lanes* lanes, const asio::any_io_executor& io_executor) {
    std::optional<asio::any_io_executor> lane = lanes ? lanes->next() : std::nullopt;
    return lane ? std::move(*lane) : asio::any_io_executor(asio::make_strand(io_executor));
}

/// Registers an accepted connection and starts its coroutine on `connection_executor`;
/// false once the server has stopped.
bool start_connection(tcp::socket socket, const asio::any_io_executor& connection_executor,
                      const std::shared_ptr<const detail::ServerContext>& context,
                      const std::shared_ptr<ConnectionRegistry>& registry, std::size_t limit) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<detail::Connection>(std::move(socket));
    std::weak_ptr<detail::Connection> weak = connection;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto close = [weak, connection_executor, closed] {
        asio::post(connection_executor, [weak, closed] {
            // A connection that is gone has closed its socket already.
            if (auto open = weak.lock()) open->close();
            closed->store(true, std::memory_order_release);
        });
    };
    // At the limit the connection idle the longest makes room, so that silent clients
    // cannot hold every place.
    while (registry->size() >= limit && registry->close_longest_idle()) {
    }
    auto activity = std::make_shared<detail::Activity>();
    const auto id = registry->add(std::move(close), activity, std::move(closed));
    if (!id) return false;
    auto serving = serve_connection(std::move(connection), context, registry, *id, std::move(activity));
    asio::co_spawn(connection_executor, std::move(serving), [](std::exception_ptr) {
        // A connection's failure ends that connection only.
    });
    return true;
}

/// Clients that wait in the listen queue after one was accepted are taken at once, at most
/// this many, before the loop waits again: a crowd that connects together is not held up
/// by a round through the executor for each of them.
constexpr int kAcceptBatch = 64;

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const detail::ServerContext> context,
                                  std::shared_ptr<ConnectionRegistry> registry) {
    const auto executor = co_await asio::this_coro::executor;
    const auto io_executor = io_executor_of(executor);
    asio::steady_timer timer(executor);
    const std::size_t limit = std::max<std::size_t>(context->options.max_connections, 1);
    runtime::Lanes* lanes = runtime::lanes_of(io_executor);
    // Served from one thread, large answers go out from sealed files (see AnswerCache).
    if (lanes && lanes->size() == 1) context->cache->keep_sealed_files();
    // The batch's accepts find an empty queue at once instead of waiting for a client.
    boost::system::error_code ignored;
    acceptor.non_blocking(true, ignored);
    // True while accepting fails for want of a descriptor of the runtime's.
    bool refused = false;
    // The executor of the next connection, taken in turn only once a connection got it, so
    // that an accept that finds nobody leaves every lane its turn.
    std::optional<asio::any_io_executor> turn;
    const auto take_turn = [&turn, lanes, &io_executor] {
        if (!turn) turn = connection_executor_of(lanes, io_executor);
        return *turn;
    };
    for (;;) {
        const asio::any_io_executor connection_executor = take_turn();
        // The socket's executor may need a descriptor of its own first (a lane's reactor),
        // which a tight limit refuses with an exception: said once, and tried again.
        std::optional<std::tuple<boost::system::error_code, tcp::socket>> accepted;
        try {
            accepted.emplace(co_await acceptor.async_accept(connection_executor, kTuple));
        } catch (const boost::system::system_error& failure) {
            if (failure.code() == asio::error::operation_aborted) throw;
            if (!refused) logging::warn(kServerTarget, "IPC server cannot accept a connection yet: {}", failure.what());
            refused = true;
        }
        if (!accepted) {
            co_await pause(timer, kRetryPause);
            continue;
        }
        refused = false;
        auto& [error, socket] = *accepted;
        if (error == asio::error::operation_aborted) throw_cancelled();
        if (error && is_descriptor_shortage(error)) {
            co_await make_room(acceptor, *registry, timer);
            continue;
        }
        if (error && is_transient(error)) {
            co_await pause(timer, kRetryPause);
            continue;
        }
        if (error) {
            logging::error(kServerTarget, "IPC server error: {}", error.message());
            co_return;
        }
        turn.reset();
        if (!start_connection(std::move(socket), connection_executor, context, registry, limit)) co_return;
        // Any failure here (an empty queue included) is left to the next accept above, which
        // meets it again and deals with it.
        for (int more = 0; more < kAcceptBatch; ++more) {
            const asio::any_io_executor next_executor = take_turn();
            boost::system::error_code next_error;
            std::optional<tcp::socket> next;
            try {
                next.emplace(acceptor.accept(next_executor, next_error));
            } catch (const boost::system::system_error&) {
                break;
            }
            if (next_error) break;
            turn.reset();
            if (!start_connection(std::move(*next), next_executor, context, registry, limit)) co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> IPCServer::start(std::shared_ptr<const std::string> token,
                                       std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count,
                                       std::shared_ptr<runtime::RwLock<std::string>> last_alert,
                                       ServerOptions options) {
    auto context = std::make_shared<const detail::ServerContext>(
        detail::ServerContext{std::move(token), std::move(threat_count), std::move(last_alert), std::move(options)});
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), context->options.port);
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    if (auto opened = open_listener(acceptor, endpoint); !opened) {
        logging::error(kServerTarget, "IPC server error: {}", opened.error().message);
        co_return;
    }
    boost::system::error_code ignored;
    logging::info(kServerTarget, "IPC server listening on {}", endpoint_text(acceptor.local_endpoint(ignored)));

    auto registry = std::make_shared<ConnectionRegistry>();
    try {
        co_await accept_loop(acceptor, context, registry);
    } catch (...) {
        // Cancelled: the open connections end with the server.
        registry->stop();
        throw;
    }
    registry->stop();
}

}  // namespace zelto::ipc
