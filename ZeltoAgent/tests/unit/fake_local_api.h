// Test support for the local API client and the view model: a real HTTP/1.1 server on
// 127.0.0.1:7823 that answers each path from a script and records every request with its
// headers, the token files at their real places, and bounded waiting on the event loop.
// The token files and the port are the machine's own, so these tests run only inside
// scripts/sandbox (private /run and loopback); elsewhere they skip.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace zelto::dashboard::apitest {

/// True inside scripts/sandbox, whose first process is the sandbox script itself.
inline bool inside_sandbox() {
    QFile init(QStringLiteral("/proc/1/cmdline"));
    return init.open(QIODevice::ReadOnly) && init.readAll().contains("__zelto_sandbox_inside__");
}

/// Spins the event loop until `done` holds or `timeout_ms` passed; gives `done()`.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return done();
}

/// Spins the event loop for `ms` milliseconds.
inline void spin_for(int ms) {
    spin_until([] { return false; }, ms);
}

/// How the fake answers one path.
struct ScriptedAnswer {
    int status = 200;        ///< HTTP status
    QByteArray body;         ///< body bytes
    int delay_ms = 0;        ///< wait before answering
    bool hang = false;       ///< never answer
};

/// One request as the fake saw it.
struct SeenRequest {
    QByteArray method;                     ///< request method
    QByteArray path;                       ///< request target
    QMap<QByteArray, QByteArray> headers;  ///< lower-case name -> value (last one)
    int token_headers = 0;                 ///< how many x-agent-token headers came
};

/// A scripted HTTP/1.1 server on 127.0.0.1:7823.
class FakeLocalApi {
public:
    FakeLocalApi() {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) accept(socket);
        });
    }

    /// Starts listening; false when the port cannot be bound.
    bool listen() { return server_.listen(QHostAddress(QStringLiteral("127.0.0.1")), 7823); }
    /// Stops accepting and drops open connections.
    void close() {
        server_.close();
        for (const QPointer<QTcpSocket>& socket : sockets_)
            if (socket) socket->abort();
    }

    /// Answers `path` with `answer` from now on (unscripted paths get 404 "Not found").
    void script(const QByteArray& path, ScriptedAnswer answer) { answers_[path] = std::move(answer); }
    /// Answers `path` with status 200 and `body`.
    void script(const QByteArray& path, const QByteArray& body) { script(path, ScriptedAnswer{200, body}); }

    /// From now on, answers 401 "Unauthorized" unless "x-agent-token" is exactly `token`.
    void require_token(const QByteArray& token) { token_ = token; }

    /// Every request so far, in arrival order.
    const std::vector<SeenRequest>& requests() const { return requests_; }
    /// "request <path>" and "answer <path>" in the order they happened.
    const std::vector<QByteArray>& events() const { return events_; }
    /// Milliseconds since the fake was made at which each request arrived.
    const std::vector<qint64>& arrival_ms() const { return arrivals_; }
    /// Number of connections accepted so far.
    int connections() const { return connections_; }

private:
    void accept(QTcpSocket* socket) {
        ++connections_;
        sockets_.emplace_back(socket);
        socket->setParent(&server_);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            for (qsizetype end = buffer->indexOf("\r\n\r\n"); end >= 0; end = buffer->indexOf("\r\n\r\n")) {
                const QByteArray head = buffer->left(end);
                buffer->remove(0, end + 4);
                serve(socket, parse(head));
            }
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    SeenRequest parse(const QByteArray& head) {
        SeenRequest request;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray& line = lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon < 0) continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            QByteArray value = line.mid(colon + 1);
            if (value.endsWith('\r')) value.chop(1);
            if (value.startsWith(' ')) value.remove(0, 1);
            request.headers[name] = value;
            if (name == "x-agent-token") ++request.token_headers;
        }
        return request;
    }

    void serve(QTcpSocket* socket, SeenRequest request) {
        const QByteArray path = request.path;
        requests_.push_back(std::move(request));
        arrivals_.push_back(clock_.elapsed());
        events_.push_back("request " + path);
        ScriptedAnswer answer = answers_.value(path, ScriptedAnswer{404, "Not found"});
        const SeenRequest& seen = requests_.back();
        if (token_ && (seen.token_headers != 1 || seen.headers.value("x-agent-token") != *token_))
            answer = ScriptedAnswer{401, "Unauthorized"};
        if (answer.hang) return;
        QPointer<QTcpSocket> target(socket);
        auto send = [this, target, path, answer] {
            if (!target) return;
            QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " Scripted\r\n";
            response += "Content-Type: application/json\r\n";
            response += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n\r\n";
            response += answer.body;
            target->write(response);
            events_.push_back("answer " + path);
        };
        if (answer.delay_ms > 0)
            QTimer::singleShot(answer.delay_ms, socket, send);
        else
            send();
    }

    QTcpServer server_;
    QMap<QByteArray, ScriptedAnswer> answers_;
    std::optional<QByteArray> token_;
    std::vector<SeenRequest> requests_;
    std::vector<QByteArray> events_;
    std::vector<qint64> arrivals_;
    std::vector<QPointer<QTcpSocket>> sockets_;
    int connections_ = 0;
    QElapsedTimer clock_ = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
};

/// The two token locations, cleared for each test: /var/run/zelto/token and
/// $HOME/.zelto/token with HOME pointed at a fresh directory (restored afterwards).
class TokenFiles {
public:
    TokenFiles() : old_home_(qgetenv("HOME")) {
        QDir(QStringLiteral("/var/run/zelto")).removeRecursively();
        qputenv("HOME", home_.path().toUtf8());
    }
    ~TokenFiles() {
        QDir(QStringLiteral("/var/run/zelto")).removeRecursively();
        qputenv("HOME", old_home_);
    }
    TokenFiles(const TokenFiles&) = delete;
    TokenFiles& operator=(const TokenFiles&) = delete;

    /// Writes /var/run/zelto/token.
    void write_system(const QByteArray& content) { write(QStringLiteral("/var/run/zelto"), content); }
    /// Writes $HOME/.zelto/token.
    void write_home(const QByteArray& content) { write(home_.path() + QStringLiteral("/.zelto"), content); }
    /// Puts a directory where /var/run/zelto/token should be, so that reading it fails.
    void make_system_unreadable() { QDir().mkpath(QStringLiteral("/var/run/zelto/token")); }

private:
    static void write(const QString& directory, const QByteArray& content) {
        QDir().mkpath(directory);
        QFile file(directory + QStringLiteral("/token"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }

    QByteArray old_home_;
    QTemporaryDir home_;
};

/// Base fixture of the tests that need the sandbox: fresh token files and a fake API.
class LocalApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inside_sandbox()) GTEST_SKIP() << "needs scripts/sandbox (token files and port 7823)";
        tokens_ = std::make_unique<TokenFiles>();
        api_ = std::make_unique<FakeLocalApi>();
        ASSERT_TRUE(api_->listen());
    }
    void TearDown() override {
        api_.reset();
        tokens_.reset();
    }

    TokenFiles& tokens() { return *tokens_; }
    FakeLocalApi& api() { return *api_; }

private:
    std::unique_ptr<TokenFiles> tokens_;
    std::unique_ptr<FakeLocalApi> api_;
};

/// Bodies the daemon sends, for scripting.
namespace bodies {
inline const QByteArray kStatus =
    R"({"last_alert":"","last_scan":"2026-01-02T03:04:05.678901+00:00","protection_enabled":true,"status":"ok","threat_count":0})";
inline const QByteArray kAlerts =
    R"({"alerts":[{"alert_type":"malware","severity":"high","title":"Bad file","file_path":"/tmp/x"},)"
    R"({"alert_type":"process","severity":"low"}],"count":2})";
inline const QByteArray kNetwork =
    R"({"connections":[{"local_address":"127.0.0.1","local_port":"7823","pid":"42","protocol":"tcp",)"
    R"("remote_address":"","remote_port":"0","state":"Listen"}],"threats":[]})";
inline const QByteArray kInventory =
    R"({"apps":[{"name":"Editor","version":"1.2","install_date":"2020"}],"network_interfaces":[{"name":"lo"}],)"
    R"("permissions":[],"services":[{"label":"a"},{"label":"b"}]})";
}  // namespace bodies

}  // namespace zelto::dashboard::apitest
