/*
 * Enforces one connection's deadline with a single pending timer wait. Each wait carries the
 * generation it was armed under, and arm() and close() raise that number, which turns an older
 * wait's handler into a no-op.
 */
#include "ipc/connection.h"

#include <utility>

namespace zelto::ipc::detail {

Connection::Connection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

void Connection::expires_at(Clock::time_point when) {
    deadline_ = when;
    if (!closed_ && when < armed_) arm(when);
}

void Connection::arm(Clock::time_point when) {
    armed_ = when;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(when);
    // The handler shares ownership, so the connection lives at least until the wait ends.
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
        self->on_timer(generation, error);
    });
}

void Connection::on_timer(std::uint64_t generation, const boost::system::error_code& error) {
    // A wait that expired just before being replaced reports no abort; only its number gives it
    // away.
    if (closed_ || generation != generation_ || error == asio::error::operation_aborted) return;
    armed_ = Clock::time_point::max();
    if (Clock::now() >= deadline_) {
        // Out of time: what waits on the socket ends with an error, and so does the connection.
        boost::system::error_code ignored;
        socket_.close(ignored);
        return;
    }
    arm(deadline_);
}

void Connection::close() {
    closed_ = true;
    ++generation_;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace zelto::ipc::detail
