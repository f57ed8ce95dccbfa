// HTTP/1.1 front end over Beast: reads each request head (the body is read and dropped so
// that the next request on a persistent connection can be found), answers it, and loops.
// A request must arrive whole within the request time; between requests the connection
// may stay silent for the idle time.
#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "ipc/http_date.h"
#include "ipc/protocols.h"

namespace zelto::ipc::detail {
namespace {

namespace http = beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
/// Bytes read at once while waiting for the start of the next request.
constexpr std::size_t kFirstRead = 4096;

/// True for faults of the request text itself (as opposed to the connection closing).
bool is_malformed_request(const boost::system::error_code& ec) {
    static const auto& http_category = http::make_error_code(http::error::bad_target).category();
    return ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Request to_request(const http::request_parser<http::buffer_body>::value_type& head) {
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) request.headers.emplace_back(field.name_string(), field.value());
    return request;
}

}  // namespace

asio::awaitable<void> serve_http1(beast::tcp_stream& stream, beast::flat_buffer& buffer, const ServerContext& context,
                                  Activity& activity, Clock::time_point first_deadline) {
    const ServerOptions& options = context.options;
    // The whole request, head and body, must have arrived by then.
    Clock::time_point deadline = first_deadline;
    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());

        stream.expires_at(deadline);
        auto [read_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        if (read_error) {
            if (is_malformed_request(read_error)) {
                // The client gets a plain refusal before the connection is closed.
                http::response<http::empty_body> refusal;
                refusal.version(11);
                refusal.result(read_error == http::error::header_limit
                                   ? http::status::request_header_fields_too_large
                                   : http::status::bad_request);
                refusal.set(http::field::date, http_date(std::chrono::system_clock::now()));
                refusal.keep_alive(false);
                refusal.prepare_payload();
                stream.expires_after(options.idle_timeout);
                co_await http::async_write(stream, refusal, kTuple);
            }
            co_return;
        }

        // The answer never depends on the body; read it into scratch space and drop it.
        while (!parser.is_done()) {
            char scratch[8192];
            parser.get().body().data = scratch;
            parser.get().body().size = sizeof scratch;
            stream.expires_at(deadline);
            auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
            if (body_error == http::error::need_buffer) continue;
            if (body_error) co_return;
        }
        activity.touch();

        Request request = to_request(parser.get());
        const bool head_only = is_head(request);
        const bool keep_alive = parser.get().keep_alive();
        const unsigned version = parser.get().version();

        Response answer = co_await context.respond(std::move(request));

        // The body is written from where it is held (the answer cache's copy included).
        const std::shared_ptr<const std::string> body = answer.take_shared_body();
        http::response<http::span_body<const char>> reply;
        reply.version(version);
        reply.result(answer.status);
        if (!answer.content_type.empty()) reply.set(http::field::content_type, answer.content_type);
        reply.set(http::field::date, http_date(std::chrono::system_clock::now()));
        if (head_only) {
            reply.content_length(body->size());
        } else {
            reply.body() = http::span_body<const char>::value_type(body->data(), body->size());
            reply.prepare_payload();
        }
        reply.keep_alive(keep_alive);

        stream.expires_after(options.idle_timeout);
        auto [write_error, written] = co_await http::async_write(stream, reply, kTuple);
        if (write_error) co_return;
        activity.touch();
        if (reply.need_eof()) {
            boost::system::error_code ignored;
            stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }

        // Between requests the client may stay silent for the idle time; from the first
        // byte of the next request on, the request time counts.
        if (buffer.size() == 0) {
            stream.expires_after(options.idle_timeout);
            auto [wait_error, got] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kTuple);
            if (wait_error) co_return;
            buffer.commit(got);
        }
        deadline = Clock::now() + request_time(options);
    }
}

}  // namespace zelto::ipc::detail
