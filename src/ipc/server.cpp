// The listener of the local API: binds 127.0.0.1, keeps the connection limit, and gives
// every accepted connection a coroutine on a strand of its own, which looks at the first
// bytes to choose between HTTP/2 (the client preface) and HTTP/1.1.
#include "ipc/server.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include "ipc/protocols.h"
#include "logging/log.h"
#include "utils/result.h"

namespace zelto::ipc {
namespace {

using tcp = asio::ip::tcp;
namespace beast = boost::beast;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
/// Back-off while the limit of open connections is reached, or descriptors run out.
constexpr auto kRetryPause = std::chrono::milliseconds(20);

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

/// The open connections: their number keeps the limit, and their closers end them when
/// the server stops. Shared by the listener and every connection.
class ConnectionRegistry {
public:
    /// Registers a connection; none once the server has stopped.
    std::optional<std::uint64_t> add(std::function<void()> closer) {
        std::lock_guard lock(mutex_);
        if (stopped_) return std::nullopt;
        const std::uint64_t id = next_id_++;
        closers_.emplace(id, std::move(closer));
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        closers_.erase(id);
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return closers_.size();
    }

    /// Closes every open connection and refuses new ones.
    void stop() {
        std::unordered_map<std::uint64_t, std::function<void()>> closers;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            closers.swap(closers_);
        }
        for (auto& [id, close] : closers) close();
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::function<void()>> closers_;
    std::uint64_t next_id_ = 0;
    bool stopped_ = false;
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

asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream,
                                       std::shared_ptr<const detail::ServerContext> context,
                                       std::shared_ptr<ConnectionRegistry> registry, std::uint64_t id) {
    Registration registration(std::move(registry), id);
    beast::flat_buffer buffer;
    // Read no further than the preface's length: an HTTP/1.1 request may be shorter.
    stream->expires_after(context->options.idle_timeout);
    while (buffer.size() < detail::kHttp2Preface.size()) {
        auto [error, n] = co_await stream->async_read_some(buffer.prepare(detail::kHttp2Preface.size() - buffer.size()),
                                                           kTuple);
        if (error) co_return;
        buffer.commit(n);
        if (!may_be_preface(buffer)) break;
    }
    if (buffer.size() == detail::kHttp2Preface.size() && may_be_preface(buffer)) {
        co_await detail::serve_http2(*stream, buffer, *context);
    } else {
        co_await detail::serve_http1(*stream, buffer, *context);
    }
    stream->close();
}

/// The plain executor under the task's strand, so that connections get strands of their
/// own instead of queueing behind the listener's.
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
    if (!error) acceptor.listen(128, error);
    if (error) return make_error(fmt::format("error binding to {}: {}", endpoint_text(endpoint), error.message()));
    return ok_result();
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

asio::awaitable<void> pause(asio::steady_timer& timer) {
    timer.expires_after(kRetryPause);
    auto [error] = co_await timer.async_wait(kTuple);
    if (error == asio::error::operation_aborted) throw_cancelled();
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const detail::ServerContext> context,
                                  std::shared_ptr<ConnectionRegistry> registry) {
    const auto executor = co_await asio::this_coro::executor;
    const auto io_executor = io_executor_of(executor);
    asio::steady_timer timer(executor);
    for (;;) {
        // At the limit, further clients stay in the listen queue until a connection ends.
        while (registry->size() >= context->options.max_connections) co_await pause(timer);

        auto strand = asio::make_strand(io_executor);
        auto [error, socket] = co_await acceptor.async_accept(strand, kTuple);
        if (error == asio::error::operation_aborted) throw_cancelled();
        if (error && is_transient(error)) {
            co_await pause(timer);
            continue;
        }
        if (error) {
            logging::error(kServerTarget, "IPC server error: {}", error.message());
            co_return;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        std::weak_ptr<beast::tcp_stream> weak = stream;
        auto close = [weak, strand] {
            asio::post(strand, [weak] {
                if (auto open = weak.lock()) open->close();
            });
        };
        const auto id = registry->add(std::move(close));
        if (!id) co_return;
        auto connection = serve_connection(std::move(stream), context, registry, *id);
        asio::co_spawn(strand, std::move(connection), [](std::exception_ptr) {
            // A connection's failure ends that connection only.
        });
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
