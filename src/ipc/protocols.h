// Internal to the server: the two protocol loops that serve one accepted connection after
// its first bytes have been looked at. Both end on any connection error or idle time-out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "ipc/server_context.h"

namespace zelto::ipc::detail {

namespace beast = boost::beast;

/// Serves HTTP/1.1 (persistent connections) on `stream`; `buffer` holds bytes already read.
asio::awaitable<void> serve_http1(beast::tcp_stream& stream, beast::flat_buffer& buffer, const ServerContext& context);

/// Serves HTTP/2 without TLS on `stream`; `buffer` holds the bytes already read, preface included.
asio::awaitable<void> serve_http2(beast::tcp_stream& stream, beast::flat_buffer& buffer, const ServerContext& context);

}  // namespace zelto::ipc::detail
