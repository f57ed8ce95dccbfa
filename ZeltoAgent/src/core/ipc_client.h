// The dashboard's client of the daemon's local API on http://127.0.0.1:7823. The token is
// read from /var/run/zelto/token or else ~/.zelto/token when the client is made, again
// before a request whenever none is held, and again after the daemon refused it (401);
// without one no request is sent. Each operation sends one GET with the token in
// "X-Agent-Token" and hands its result to a callback on the calling (main) thread's event
// loop, never from inside the call itself. Every failure (no token, transport error or
// time-out, a body that does not decode) is an absent result; nothing is logged or shown.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/records.h"

class QNetworkAccessManager;

namespace zelto::dashboard {

class IPCClient {
public:
    /// Callback of one operation: the decoded answer, or absent.
    template <typename T>
    using Done = std::function<void(std::optional<T>)>;

    /// How long a request may stay without any transfer before it is given up.
    static constexpr std::chrono::milliseconds kRequestTimeout{60'000};
    /// Answers larger than this are given up (a sane bound; real answers are far smaller).
    static constexpr qint64 kMaxBodyBytes = 64 * 1024 * 1024;

    /// Reads the token; `request_timeout` is only shortened by tests.
    explicit IPCClient(std::chrono::milliseconds request_timeout = kRequestTimeout);
    /// Abandons requests still in flight: their callbacks are never called.
    ~IPCClient();
    IPCClient(const IPCClient&) = delete;
    IPCClient& operator=(const IPCClient&) = delete;

    /// GET /api/status.
    void getStatus(Done<AgentStatus> done);
    /// GET /api/alerts; the alert list (possibly empty) or absent.
    void getAlerts(Done<QList<ThreatAlert>> done);
    /// GET /api/network; the connection list (possibly empty) or absent.
    void getNetwork(Done<QList<NetworkConnection>> done);
    /// GET /api/inventory.
    void getInventory(Done<InventoryData> done);

    /// Whether something accepts connections on the local API's port (no request is sent):
    /// true once a connection opens, false when it is refused or does not open within the
    /// request time limit. Delivered from the event loop.
    void checkListening(std::function<void(bool)> done);

    /// Why the last reading of the token files found a file it could not read
    /// ("Cannot read <path>: <reason>"); empty when every existing file could be read.
    const QString& tokenProblem() const { return token_problem_; }

private:
    void loadAuthToken();
    /// Sends one request and hands the raw body (absent on any transport failure) to `done`.
    void makeRequest(const QString& endpoint, const QByteArray& method, std::function<void(std::optional<QByteArray>)> done);
    template <typename Record>
    void fetch(const QString& endpoint, Done<Record> done);

    const QString baseURL = QStringLiteral("http://127.0.0.1:7823");
    std::optional<QString> authToken;
    QString token_problem_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<QNetworkAccessManager> network_;
};

}  // namespace zelto::dashboard
