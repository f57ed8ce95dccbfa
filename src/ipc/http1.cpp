// HTTP/1.1 front end: Beast parses each request head (the body is read and dropped so
// that the next request on a persistent connection can be found); the answer's head is
// written from a text the connection keeps, the body from where it is held (the answer
// cache's copy included), in one write, or, for a large kept body, straight from its sealed
// file (sendfile), the head held back to go with its first bytes; either goes straight to
// the socket while it takes the bytes, through the reactor only once it is full. A request
// must arrive whole within the request time; between requests the connection may stay
// silent for the idle time.
#include <array>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>

#include "ipc/http_date.h"
#include "ipc/protocols.h"
#include "platform/sealed_file.h"

namespace zelto::ipc::detail {
namespace {

namespace http = beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
/// Bytes read at once while waiting for the start of the next request.
constexpr std::size_t kFirstRead = 4096;

/// The header fields of a request are kept in room of the connection's own (more only when a
/// head is larger), not in the shared heap: the lanes of the server then take no lock of the
/// allocator's for them.
using FieldAllocator = std::pmr::polymorphic_allocator<char>;
using Parser = http::request_parser<http::buffer_body, FieldAllocator>;
/// Room for the fields of a usual request head.
constexpr std::size_t kFieldRoom = 1024;

/// True for faults of the request text itself (as opposed to the connection closing).
bool is_malformed_request(const boost::system::error_code& ec) {
    static const auto& http_category = http::make_error_code(http::error::bad_target).category();
    return ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

/// Fills `request` from the parsed head, reusing the room its texts already have.
void fill_request(const Parser::value_type& head, Request& request) {
    request.method.assign(head.method_string());
    request.target.assign(head.target());
    std::size_t count = 0;
    for (const auto& field : head) {
        if (count == request.headers.size()) request.headers.emplace_back();
        auto& [name, value] = request.headers[count++];
        name.assign(field.name_string());
        value.assign(field.value());
    }
    request.headers.resize(count);
}

/// Writes all of `pieces`: straight to the socket while it takes them (an answer that fits
/// its buffers costs no turn through the reactor), waiting for room only when it is full;
/// with `more`, the last packet is held back for what follows. False when the connection fails.
asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, std::array<asio::const_buffer, 2> pieces, bool more) {
    for (;;) {
        std::array<iovec, 2> vector{};
        int count = 0;
        for (const auto& piece : pieces) {
            if (piece.size() == 0) continue;
            vector[static_cast<std::size_t>(count++)] = {const_cast<void*>(piece.data()), piece.size()};
        }
        if (count == 0) co_return true;
        const ssize_t n = platform::send_now(socket.native_handle(), vector.data(), count, more);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [wait_error] = co_await socket.async_wait(asio::socket_base::wait_write, kTuple);
            if (wait_error) co_return false;
            continue;
        }
        if (n <= 0) co_return false;
        auto sent = static_cast<std::size_t>(n);
        for (auto& piece : pieces) {
            const std::size_t used = std::min(sent, piece.size());
            piece += used;
            sent -= used;
        }
    }
}

/// Writes `head`, then the `size` bytes of `file` without copying them through this process;
/// false when the connection fails.
asio::awaitable<bool> send_head_and_file(asio::ip::tcp::socket& socket, const std::string& head,
                                         const utils::FileDescriptor& file, std::size_t size) {
    // Held back by the system until the body's first bytes come to fill the packet.
    if (!co_await write_all(socket, {asio::buffer(head), asio::const_buffer()}, true)) co_return false;
    // The socket is left non-blocking once (the reactor's own reads and writes set it so
    // too), not at every answer: each look costs a system call.
    if (!socket.native_non_blocking()) {
        boost::system::error_code ignored;
        socket.native_non_blocking(true, ignored);
    }
    off_t offset = 0;
    while (static_cast<std::size_t>(offset) < size) {
        const ssize_t n = platform::send_file_part(socket.native_handle(), file.get(), offset,
                                                   size - static_cast<std::size_t>(offset));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [wait_error] = co_await socket.async_wait(asio::socket_base::wait_write, kTuple);
            if (wait_error) co_return false;
            continue;
        }
        co_return false;  // a failed connection (a sealed file never ends early)
    }
    co_return true;
}

/// The status line and headers of an answer: the ones Beast would write, in its order.
void answer_head(std::string& head, unsigned version, unsigned status, std::string_view content_type,
                 std::size_t length, bool keep_alive) {
    head.clear();
    auto out = std::back_inserter(head);
    fmt::format_to(out, "HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status,
                   std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
    if (!content_type.empty()) fmt::format_to(out, "Content-Type: {}\r\n", content_type);
    fmt::format_to(out, "Date: {}\r\nContent-Length: {}\r\n", current_http_date(), length);
    // HTTP/1.1 stays open unless told otherwise, HTTP/1.0 closes unless told otherwise.
    if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
    if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
    head += "\r\n";
}

}  // namespace

asio::awaitable<void> serve_http1(Connection& connection, beast::flat_buffer& buffer, const ServerContext& context,
                                  Activity& activity, Clock::time_point first_deadline) {
    const ServerOptions& options = context.options;
    auto& socket = connection.socket();
    Request request;
    std::string head;
    std::array<std::byte, kFieldRoom> field_room;
    // The whole request, head and body, must have arrived by then.
    connection.expires_at(first_deadline);
    for (;;) {
        std::pmr::monotonic_buffer_resource fields(field_room.data(), field_room.size());
        Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator(&fields)));
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());

        // A head that has arrived whole already is parsed here, at once; only a head still on
        // its way is read (the read of a whole one would go through the executor once more).
        boost::system::error_code read_error;
        if (buffer.size() > 0) buffer.consume(parser.put(buffer.data(), read_error));
        if (!parser.is_header_done() && (!read_error || read_error == http::error::need_more)) {
            auto [error, head_bytes] = co_await http::async_read_header(socket, buffer, parser, kTuple);
            read_error = error;
        }
        if (read_error) {
            if (is_malformed_request(read_error)) {
                // The client gets a plain refusal before the connection is closed.
                http::response<http::empty_body> refusal;
                refusal.version(11);
                refusal.result(read_error == http::error::header_limit
                                   ? http::status::request_header_fields_too_large
                                   : http::status::bad_request);
                refusal.set(http::field::date, current_http_date());
                refusal.keep_alive(false);
                refusal.prepare_payload();
                connection.expires_after(options.idle_timeout);
                co_await http::async_write(socket, refusal, kTuple);
            }
            co_return;
        }

        // The answer never depends on the body; read it into scratch space and drop it.
        while (!parser.is_done()) {
            char scratch[8192];
            parser.get().body().data = scratch;
            parser.get().body().size = sizeof scratch;
            auto [body_error, body_bytes] = co_await http::async_read(socket, buffer, parser, kTuple);
            if (body_error == http::error::need_buffer) continue;
            if (body_error) co_return;
        }
        activity.touch();

        fill_request(parser.get(), request);
        const bool head_only = is_head(request);
        const bool keep_alive = parser.get().keep_alive();
        const unsigned version = parser.get().version();

        // Answered at once unless the status values are being written; then it waits for them.
        std::optional<Response> answer = context.respond_now(request);
        if (!answer) answer = co_await context.respond(request);

        const std::string& body = answer->text();
        answer_head(head, version, answer->status, answer->content_type, body.size(), keep_alive);
        connection.expires_after(options.idle_timeout);
        if (answer->body_file && !head_only) {
            if (!co_await send_head_and_file(socket, head, *answer->body_file, body.size())) co_return;
        } else {
            const std::array<asio::const_buffer, 2> reply{asio::buffer(head),
                                                          head_only ? asio::const_buffer() : asio::buffer(body)};
            if (!co_await write_all(socket, reply, false)) co_return;
        }
        activity.touch();
        if (!keep_alive) {
            boost::system::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }

        // Between requests the client may stay silent for the idle time; from the first
        // byte of the next request on, the request time counts.
        if (buffer.size() == 0) {
            auto [wait_error, got] = co_await socket.async_read_some(buffer.prepare(kFirstRead), kTuple);
            if (wait_error) co_return;
            buffer.commit(got);
        }
        connection.expires_at(Clock::now() + request_time(options));
    }
}

}  // namespace zelto::ipc::detail
