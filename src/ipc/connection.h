// Internal to the server: one accepted connection, its socket and the one timer that
// closes it once its deadline has passed. Moving the deadline only stores a time; the
// timer is armed again only when the deadline comes before the time it is set for, or
// when it fires early and the connection still has time left. So a busy connection
// costs about one timer operation per request time, not one per read and write.
// Every member runs on the connection's executor (a lane, or a strand of its own).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ipc/server_context.h"

namespace zelto::ipc::detail {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(asio::ip::tcp::socket socket);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::ip::tcp::socket& socket() { return socket_; }

    /// The connection is closed when `when` passes before the deadline is moved again.
    void expires_at(Clock::time_point when);
    void expires_after(Clock::duration duration) { expires_at(Clock::now() + duration); }

    /// Closes the socket (what waits on it ends with an error) and stops the timer.
    void close();

private:
    void arm(Clock::time_point when);
    void on_timer(std::uint64_t generation, const boost::system::error_code& error);

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    /// When the pending wait ends; max while none is pending.
    Clock::time_point armed_ = Clock::time_point::max();
    /// Tells the pending wait from the ones it replaced.
    std::uint64_t generation_ = 0;
    bool closed_ = false;
};

}  // namespace zelto::ipc::detail
