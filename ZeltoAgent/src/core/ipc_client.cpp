#include "core/ipc_client.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelto::dashboard {

namespace {

// A token is a few dozen characters; a file far larger is not read.
constexpr qint64 kMaxTokenFileBytes = 64 * 1024;

// The whole file as UTF-8 text, or absent with the reason (empty when there is no file at
// all). Opened without blocking and read only when it is a regular file, so that a FIFO
// or a device at a token path cannot hang the window.
std::optional<QString> read_token_file(const QString& path, QString& problem) {
    problem.clear();
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT) problem = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        problem = file.errorString();
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = QStringLiteral("not a regular file");
        return std::nullopt;
    }
    const QByteArray bytes = file.read(kMaxTokenFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        problem = file.errorString();
        return std::nullopt;
    }
    if (bytes.size() > kMaxTokenFileBytes) {
        problem = QStringLiteral("the file is too large for a token");
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        problem = QStringLiteral("the file is not valid UTF-8 text");
        return std::nullopt;
    }
    return text;
}

// A header value with a line break or another control character (tab aside) could end the
// header and inject others, so such a token is never sent.
bool has_control_character(const QByteArray& value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
    }
    return false;
}

// Qt reports HTTP error statuses as reply errors too; those answers still arrived whole
// and their body is decoded like any other. Only failures of the transfer itself count.
bool transfer_failed(const QNetworkReply& reply) {
    const QNetworkReply::NetworkError error = reply.error();
    if (error == QNetworkReply::NoError) return false;
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return true;
    const int code = static_cast<int>(error);
    return code < 200 || error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::ProtocolFailure;
}

}  // namespace

IPCClient::IPCClient(std::chrono::milliseconds request_timeout)
    : timeout_(request_timeout), network_(std::make_unique<QNetworkAccessManager>()) {
    // The daemon is on the loopback interface: never route the token through a proxy.
    network_->setProxy(QNetworkProxy::NoProxy);
    loadAuthToken();
}

IPCClient::~IPCClient() {
    // Replies still in flight are deleted with the manager; cut them off first so that no
    // callback runs into an owner that is going away.
    for (QNetworkReply* reply : network_->findChildren<QNetworkReply*>()) {
        reply->disconnect(network_.get());
        reply->abort();
    }
    for (QTcpSocket* socket : network_->findChildren<QTcpSocket*>()) socket->disconnect();
}

void IPCClient::loadAuthToken() {
    // The first token file that exists but cannot be read is the reason to show while
    // the daemon cannot be reached.
    const QString paths[] = {QStringLiteral("/var/run/zelto/token"), QDir::homePath() + QStringLiteral("/.zelto/token")};
    token_problem_.clear();
    authToken.reset();
    for (const QString& path : paths) {
        QString problem;
        std::optional<QString> text = read_token_file(path, problem);
        if (!problem.isEmpty() && token_problem_.isEmpty())
            token_problem_ = QStringLiteral("Cannot read %1: %2").arg(path, problem);
        if (text) {
            authToken = text->trimmed();
            return;
        }
    }
}

void IPCClient::makeRequest(const QString& endpoint, const QByteArray& method,
                            std::function<void(std::optional<QByteArray>)> done) {
    const auto give_nothing = [this, &done] {
        // Delivered from the event loop, like every other result, never from inside the call.
        QTimer::singleShot(0, network_.get(), [done = std::move(done)] { done(std::nullopt); });
    };
    // A daemon started after the window, or started again with a new token, is found by
    // reading the token files again whenever none is held.
    if (!authToken) loadAuthToken();
    if (!authToken) return give_nothing();
    const QUrl url(baseURL + endpoint, QUrl::StrictMode);
    if (!url.isValid()) return give_nothing();
    const QByteArray token = authToken->toUtf8();
    if (has_control_character(token)) return give_nothing();

    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(timeout_.count()));
    // The token goes to the daemon only, never to another origin a redirect might name.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setRawHeader("X-Agent-Token", token);
    QNetworkReply* reply = network_->sendCustomRequest(request, method);

    // An endless or oversized answer is cut off while it streams in, not only at the end.
    QObject::connect(reply, &QNetworkReply::downloadProgress, network_.get(), [reply](qint64 received, qint64) {
        if (received > kMaxBodyBytes) reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, network_.get(), [this, reply, done = std::move(done)] {
        reply->deleteLater();
        // A refused token is stale (the daemon made a new one): the next request reads the
        // token files again. This answer itself stays what its body says.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 401) loadAuthToken();
        if (transfer_failed(*reply) || reply->bytesAvailable() > kMaxBodyBytes) return done(std::nullopt);
        done(reply->readAll());
    });
}

void IPCClient::checkListening(std::function<void(bool)> done) {
    auto* socket = new QTcpSocket(network_.get());
    socket->setProxy(QNetworkProxy::NoProxy);
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    auto finish = std::make_shared<std::function<void(bool)>>(
        [socket, done = std::move(done)](bool listening) mutable {
            if (!done) return;
            auto callback = std::move(done);
            done = nullptr;
            socket->disconnect();
            socket->abort();
            socket->deleteLater();
            callback(listening);
        });
    QObject::connect(socket, &QTcpSocket::connected, socket, [finish] { (*finish)(true); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [finish] { (*finish)(false); });
    QObject::connect(limit, &QTimer::timeout, socket, [finish] { (*finish)(false); });
    limit->start(static_cast<int>(timeout_.count()));
    socket->connectToHost(QStringLiteral("127.0.0.1"), 7823);
}

template <typename Record>
void IPCClient::fetch(const QString& endpoint, Done<Record> done) {
    makeRequest(endpoint, QByteArrayLiteral("GET"), [done = std::move(done)](std::optional<QByteArray> body) {
        if (!body) return done(std::nullopt);
        done(decode_body<Record>(*body));
    });
}

void IPCClient::getStatus(Done<AgentStatus> done) { fetch<AgentStatus>(QStringLiteral("/api/status"), std::move(done)); }

void IPCClient::getAlerts(Done<QList<ThreatAlert>> done) {
    fetch<AlertsResponse>(QStringLiteral("/api/alerts"), [done = std::move(done)](std::optional<AlertsResponse> answer) {
        if (!answer) return done(std::nullopt);
        done(std::move(answer->alerts));
    });
}

void IPCClient::getNetwork(Done<QList<NetworkConnection>> done) {
    fetch<NetworkResponse>(QStringLiteral("/api/network"),
                           [done = std::move(done)](std::optional<NetworkResponse> answer) {
                               if (!answer) return done(std::nullopt);
                               done(std::move(answer->connections));
                           });
}

void IPCClient::getInventory(Done<InventoryData> done) {
    fetch<InventoryData>(QStringLiteral("/api/inventory"), std::move(done));
}

}  // namespace zelto::dashboard
