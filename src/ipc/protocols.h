// Internal to the server: the two protocol loops that serve one accepted connection after
// its first bytes have been looked at. Both end on any connection error, on a request that
// does not arrive whole in time, or when no request moves for the idle time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "ipc/connection.h"
#include "ipc/server_context.h"

namespace zelto::ipc::detail {

namespace beast = boost::beast;

/// Serves HTTP/1.1 (persistent connections) on `connection`; `buffer` holds bytes already
/// read. The first request must have arrived whole by `first_deadline`.
asio::awaitable<void> serve_http1(Connection& connection, beast::flat_buffer& buffer, const ServerContext& context,
                                  Activity& activity, Clock::time_point first_deadline);

/// Serves HTTP/2 without TLS on `connection`; `buffer` holds the bytes already read,
/// preface included. The connection was opened at `opened`.
asio::awaitable<void> serve_http2(Connection& connection, beast::flat_buffer& buffer, const ServerContext& context,
                                  Activity& activity, Clock::time_point opened);

}  // namespace zelto::ipc::detail
