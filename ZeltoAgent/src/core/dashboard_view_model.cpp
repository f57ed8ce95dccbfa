#include "core/dashboard_view_model.h"

#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

namespace zelto::dashboard {

namespace {

void put_optional(QVariantMap& map, const char* key, const std::optional<QString>& value) {
    if (value) map.insert(QString::fromLatin1(key), *value);
}

QString uuid_text(const QUuid& uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper(); }

QVariantMap to_variant(const AgentStatus& status) {
    return {
        {QStringLiteral("protection_enabled"), status.protection_enabled},
        {QStringLiteral("threat_count"), static_cast<qlonglong>(status.threat_count)},
        {QStringLiteral("last_alert"), status.last_alert},
        {QStringLiteral("status"), status.status},
        {QStringLiteral("last_scan"), status.last_scan},
    };
}

QVariantMap to_variant(const ThreatAlert& alert) {
    QVariantMap map{
        {QStringLiteral("id"), alert.id()},
        {QStringLiteral("alert_type"), alert.alert_type},
        {QStringLiteral("severity"), alert.severity},
    };
    put_optional(map, "title", alert.title);
    put_optional(map, "description", alert.description);
    put_optional(map, "file_path", alert.file_path);
    put_optional(map, "timestamp", alert.timestamp);
    return map;
}

QVariantMap to_variant(const NetworkConnection& connection) {
    QVariantMap map{
        {QStringLiteral("id"), uuid_text(connection.id())},
        {QStringLiteral("connectionProtocol"), connection.connectionProtocol},
        {QStringLiteral("local_address"), connection.local_address},
        {QStringLiteral("local_port"), connection.local_port},
        {QStringLiteral("remote_address"), connection.remote_address},
        {QStringLiteral("remote_port"), connection.remote_port},
        {QStringLiteral("state"), connection.state},
    };
    put_optional(map, "pid", connection.pid);
    put_optional(map, "risk_level", connection.risk_level);
    return map;
}

QVariantMap to_variant(const InstalledApp& app) {
    QVariantMap map{
        {QStringLiteral("id"), uuid_text(app.id())},
        {QStringLiteral("name"), app.name},
    };
    put_optional(map, "version", app.version);
    put_optional(map, "publisher", app.publisher);
    put_optional(map, "path", app.path);
    return map;
}

QVariantList to_variant(const QList<QJsonObject>& objects) {
    QVariantList list;
    list.reserve(objects.size());
    for (const QJsonObject& object : objects) list.append(object.toVariantMap());
    return list;
}

template <typename Record>
QVariantList to_variant(const QList<Record>& records) {
    QVariantList list;
    list.reserve(records.size());
    for (const Record& record : records) list.append(to_variant(record));
    return list;
}

QVariantMap to_variant(const InventoryData& inventory) {
    return {
        {QStringLiteral("apps"), to_variant(inventory.apps)},
        {QStringLiteral("services"), to_variant(inventory.services)},
        {QStringLiteral("network_interfaces"), to_variant(inventory.network_interfaces)},
        {QStringLiteral("permissions"), QStringList(inventory.permissions)},
    };
}

}  // namespace

DashboardViewModel::DashboardViewModel(QObject* parent) : DashboardViewModel(kNotAnsweringAfter, parent) {}

DashboardViewModel::DashboardViewModel(std::chrono::milliseconds not_answering_after, QObject* parent)
    : QObject(parent), client_(std::make_unique<IPCClient>()), answer_timer_(std::make_unique<QTimer>()) {
    answer_timer_->setSingleShot(true);
    answer_timer_->setInterval(not_answering_after);
    connect(answer_timer_.get(), &QTimer::timeout, this, &DashboardViewModel::waitedTooLong);
}

// The client goes first, taking any callback of a refresh still in flight with it.
DashboardViewModel::~DashboardViewModel() = default;

void DashboardViewModel::startPolling() {
    updateData();
    if (!timer_) {
        timer_ = new QTimer(this);
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(kPollIntervalMs);
        connect(timer_, &QTimer::timeout, this, &DashboardViewModel::updateData);
    }
    timer_->start();
}

// While the daemon does not answer, its last status is not shown as if it were current.
QVariant DashboardViewModel::status() const {
    return status_ && !not_answering_ ? QVariant(to_variant(*status_)) : QVariant();
}

QVariant DashboardViewModel::alerts() const { return to_variant(alerts_); }

QVariant DashboardViewModel::networkConnections() const { return to_variant(networkConnections_); }

QVariant DashboardViewModel::inventory() const {
    return inventory_ ? QVariant(to_variant(*inventory_)) : QVariant();
}

QString DashboardViewModel::offlineReason() const {
    if (not_answering_) return QStringLiteral("The agent is not answering");
    if (status_ || client_->tokenProblem().isEmpty()) return {};
    // A token file left over from an earlier daemon is not the reason while none runs.
    return listening_ ? client_->tokenProblem() : QStringLiteral("The agent is not running");
}

// The four fetches of one refresh run one after the other, each started by the answer of
// the one before; a fetch that gives nothing does not stop the rest.
void DashboardViewModel::updateData() {
    if (refreshing_) return;
    refreshing_ = true;
    overdue_ = false;
    answer_timer_->start();
    auto fetched = std::make_shared<Fetched>();
    client_->getStatus([this, fetched](std::optional<AgentStatus> status) {
        fetched->status = std::move(status);
        checkListening(fetched);
    });
}

// Without a status because the token could not be read: whether a daemon listens at all.
void DashboardViewModel::checkListening(std::shared_ptr<Fetched> fetched) {
    if (fetched->status || client_->tokenProblem().isEmpty()) {
        listening_ = true;
        return fetchAlerts(fetched);
    }
    client_->checkListening([this, fetched](bool listening) {
        listening_ = listening;
        fetchAlerts(fetched);
    });
}

void DashboardViewModel::fetchAlerts(std::shared_ptr<Fetched> fetched) {
    client_->getAlerts([this, fetched](std::optional<QList<ThreatAlert>> alerts) {
        fetched->alerts = std::move(alerts);
        fetchNetwork(fetched);
    });
}

void DashboardViewModel::fetchNetwork(std::shared_ptr<Fetched> fetched) {
    client_->getNetwork([this, fetched](std::optional<QList<NetworkConnection>> connections) {
        fetched->connections = std::move(connections);
        fetchInventory(fetched);
    });
}

void DashboardViewModel::fetchInventory(std::shared_ptr<Fetched> fetched) {
    client_->getInventory([this, fetched](std::optional<InventoryData> inventory) {
        fetched->inventory = std::move(inventory);
        publish(std::move(*fetched));
    });
}

// Every value is replaced on every refresh, also by an equal one or by the empty value,
// and only then are the four changes announced.
void DashboardViewModel::publish(Fetched fetched) {
    refreshing_ = false;
    answer_timer_->stop();
    // A refresh that waited too long and still got no status leaves the agent not answering
    // until the next refresh tells otherwise; a status, however late, ends it, and so does a
    // refresh that failed without waiting (nothing listens any more).
    not_answering_ = !fetched.status && overdue_;
    ++refresh_count_;
    status_ = std::move(fetched.status);
    alerts_ = fetched.alerts ? std::move(*fetched.alerts) : QList<ThreatAlert>{};
    networkConnections_ = fetched.connections ? std::move(*fetched.connections) : QList<NetworkConnection>{};
    inventory_ = std::move(fetched.inventory);
    emit statusChanged();
    emit alertsChanged();
    emit networkConnectionsChanged();
    emit inventoryChanged();
}

// The refresh still waits: the header says so now rather than after the requests' own limit.
void DashboardViewModel::waitedTooLong() {
    if (!refreshing_) return;
    overdue_ = true;
    if (not_answering_) return;
    not_answering_ = true;
    ++refresh_count_;
    emit statusChanged();
}

}  // namespace zelto::dashboard
