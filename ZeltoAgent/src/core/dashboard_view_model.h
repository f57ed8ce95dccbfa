// The view model of one dashboard window: the agent status, the alerts, the network
// connections and the inventory as the daemon's local API gave them in the last refresh.
// startPolling() refreshes at once and then every 5 seconds. A refresh fetches the four
// routes one after the other and then publishes all four values in one step, announcing
// all four changes, so the views always show the values of a single refresh; a fetch that
// gives nothing empties its value. A refresh never starts while the previous one is still
// waiting for an answer, so a daemon that hangs holds one connection, not one per period.
// Once a refresh has waited 10 seconds, the model shows no status and gives "The agent is
// not answering" as the reason, until a refresh gets a status again (the requests keep the
// client's own time limit).
#pragma once

#include <QList>
#include <QObject>
#include <QVariant>

#include <chrono>
#include <memory>
#include <optional>

#include "core/ipc_client.h"
#include "core/records.h"

class QTimer;

namespace zelto::dashboard {

class DashboardViewModel : public QObject {
    Q_OBJECT
    /// undefined while absent, else {protection_enabled, threat_count, last_alert, status, last_scan}.
    Q_PROPERTY(QVariant status READ status NOTIFY statusChanged)
    /// Array of {id, alert_type, severity, title?, description?, file_path?, timestamp?}.
    Q_PROPERTY(QVariant alerts READ alerts NOTIFY alertsChanged)
    /// Array of {id, connectionProtocol, local_address, local_port, remote_address, remote_port, state, pid?, risk_level?}.
    Q_PROPERTY(QVariant networkConnections READ networkConnections NOTIFY networkConnectionsChanged)
    /// undefined while absent, else {apps: [{id, name, version?, publisher?, path?}], services, network_interfaces, permissions}.
    Q_PROPERTY(QVariant inventory READ inventory NOTIFY inventoryChanged)
    /// While there is no status: "The agent is not answering" once a refresh has waited
    /// 10 seconds; "The agent is not running" when nothing listens on the local API's port,
    /// else why the token could not be read, if that is the reason; else empty.
    Q_PROPERTY(QString offlineReason READ offlineReason NOTIFY statusChanged)
    /// Counts what the header is shown: every published refresh, and the moment a refresh
    /// has waited too long. Views that follow the header's refreshes watch it.
    Q_PROPERTY(int refreshCount READ refreshCount NOTIFY statusChanged)

public:
    /// The polling period.
    static constexpr int kPollIntervalMs = 5000;
    /// How long a refresh may wait before the agent counts as not answering.
    static constexpr std::chrono::milliseconds kNotAnsweringAfter{10'000};

    /// Makes the client (which reads the token); fetches nothing yet.
    explicit DashboardViewModel(QObject* parent = nullptr);
    /// As above; `not_answering_after` is only shortened by tests.
    explicit DashboardViewModel(std::chrono::milliseconds not_answering_after, QObject* parent = nullptr);
    ~DashboardViewModel() override;

    /// Starts a refresh at once and one every 5 seconds; a repeated call refreshes at once
    /// and restarts the period (there is only ever one timer). A refresh that is due while
    /// the previous one still waits is skipped.
    Q_INVOKABLE void startPolling();

    /// The last status, as a QML object; the list members' `id` is new at every read.
    QVariant status() const;
    /// The last alerts, as a QML array.
    QVariant alerts() const;
    /// The last connections, as a QML array.
    QVariant networkConnections() const;
    /// The last inventory, as a QML object.
    QVariant inventory() const;
    /// See the property offlineReason.
    QString offlineReason() const;
    /// See the property refreshCount.
    int refreshCount() const { return refresh_count_; }

signals:
    /// Emitted on every refresh, after all four values were assigned.
    void statusChanged();
    /// See statusChanged.
    void alertsChanged();
    /// See statusChanged.
    void networkConnectionsChanged();
    /// See statusChanged.
    void inventoryChanged();

private:
    /// What one refresh has gathered so far.
    struct Fetched {
        std::optional<AgentStatus> status;
        std::optional<QList<ThreatAlert>> alerts;
        std::optional<QList<NetworkConnection>> connections;
        std::optional<InventoryData> inventory;
    };

    void updateData();
    void checkListening(std::shared_ptr<Fetched> fetched);
    void fetchAlerts(std::shared_ptr<Fetched> fetched);
    void fetchNetwork(std::shared_ptr<Fetched> fetched);
    void fetchInventory(std::shared_ptr<Fetched> fetched);
    void publish(Fetched fetched);
    void waitedTooLong();

    std::optional<AgentStatus> status_;
    QList<ThreatAlert> alerts_;
    QList<NetworkConnection> networkConnections_;
    std::optional<InventoryData> inventory_;
    std::unique_ptr<IPCClient> client_;
    QTimer* timer_ = nullptr;
    /// Fires when the running refresh has waited kNotAnsweringAfter. Not a child object:
    /// the polling timer is the model's only timer child.
    std::unique_ptr<QTimer> answer_timer_;
    /// True from a refresh that waited too long until one publishes without having waited
    /// too long, or with a status.
    bool not_answering_ = false;
    /// Whether the running (or last) refresh has waited too long.
    bool overdue_ = false;
    int refresh_count_ = 0;
    /// True from the start of a refresh until it has published.
    bool refreshing_ = false;
    /// Whether the local API's port accepted a connection when the token could not be read.
    bool listening_ = true;
};

}  // namespace zelto::dashboard
