// The dashboard's records of the local API's answers: the agent status, the alerts, the
// network connections and the inventory. Records are made only by decoding a JSON value,
// all or nothing: a missing required key, a `null` in a required member, a value of the
// wrong JSON type (no conversions) or one bad list element gives no record at all. Keys the
// record does not declare are ignored. Encoding writes compact JSON with the keys in
// declaration order; nothing in the dashboard needs it, but it keeps the records whole.
//
// The listed records (ThreatAlert, NetworkConnection, InstalledApp) carry no stored
// identity: their `id()` makes a new random UUID at every call, so the views can key rows
// without the daemon having to send identifiers.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

namespace zelto::dashboard {

/// The answer of /api/status.
struct AgentStatus {
    bool protection_enabled = false;  ///< whether the daemon protects the machine
    std::int64_t threat_count = 0;    ///< threats seen by the daemon
    QString last_alert;               ///< text of the newest alert, or empty
    QString status;                   ///< "ok" or "warning"
    QString last_scan;                ///< time of the answer, RFC 3339 local time

    /// Decodes the record; absent when `value` does not match it.
    static std::optional<AgentStatus> decode(const QJsonValue& value);
    /// Compact JSON object, keys in declaration order.
    QByteArray encode() const;
};

/// One alert of the daemon.
struct ThreatAlert {
    QString alert_type;                  ///< kind of alert
    QString severity;                    ///< severity text
    std::optional<QString> title;        ///< short title, when sent
    std::optional<QString> description;  ///< longer text, when sent
    std::optional<QString> file_path;    ///< file concerned, when sent
    std::optional<QString> timestamp;    ///< time of the alert, when sent

    /// A new random UUID as 36 upper-case characters, different at every call.
    QString id() const;
    /// Decodes the record; absent when `value` does not match it.
    static std::optional<ThreatAlert> decode(const QJsonValue& value);
    /// Compact JSON object, keys in declaration order (never the id).
    QByteArray encode() const;
};

/// One socket of the machine; ports and pid are decimal text as the daemon sends them.
struct NetworkConnection {
    QString connectionProtocol;           ///< JSON key "protocol"
    QString local_address;                ///< local address
    QString local_port;                   ///< local port
    QString remote_address;               ///< remote address, empty for unconnected sockets
    QString remote_port;                  ///< remote port
    QString state;                        ///< socket state name
    std::optional<QString> pid;           ///< owning process, when known
    std::optional<QString> risk_level;    ///< risk rating, when sent

    /// A new random UUID, different at every call.
    QUuid id() const;
    /// Decodes the record; absent when `value` does not match it.
    static std::optional<NetworkConnection> decode(const QJsonValue& value);
    /// Compact JSON object, keys in declaration order (never the id).
    QByteArray encode() const;
};

/// One installed application.
struct InstalledApp {
    QString name;                        ///< application name
    std::optional<QString> version;      ///< version, when known
    std::optional<QString> publisher;    ///< publisher, when known
    std::optional<QString> path;         ///< bundle path, when known

    /// A new random UUID, different at every call.
    QUuid id() const;
    /// Decodes the record; absent when `value` does not match it.
    static std::optional<InstalledApp> decode(const QJsonValue& value);
    /// Compact JSON object, keys in declaration order (never the id).
    QByteArray encode() const;
};

/// The answer of /api/inventory. The dashboard only counts services and interfaces, so
/// their elements are kept as the JSON objects the daemon sends; any other element type
/// makes the answer fail.
struct InventoryData {
    QList<InstalledApp> apps;                ///< installed applications
    QList<QJsonObject> services;             ///< service records
    QList<QJsonObject> network_interfaces;   ///< interface records
    QList<QString> permissions;              ///< permission names

    /// Decodes the record; absent when `value` does not match it.
    static std::optional<InventoryData> decode(const QJsonValue& value);
    /// Compact JSON object, keys in declaration order.
    QByteArray encode() const;
};

/// The answer of /api/alerts (its `count` key is not part of the record).
struct AlertsResponse {
    QList<ThreatAlert> alerts;  ///< alerts, newest first

    /// Decodes the record; absent when `value` does not match it.
    static std::optional<AlertsResponse> decode(const QJsonValue& value);
    /// Compact JSON object.
    QByteArray encode() const;
};

/// The answer of /api/network (its `threats` key is not part of the record).
struct NetworkResponse {
    QList<NetworkConnection> connections;  ///< sockets of the last inventory

    /// Decodes the record; absent when `value` does not match it.
    static std::optional<NetworkResponse> decode(const QJsonValue& value);
    /// Compact JSON object.
    QByteArray encode() const;
};

/// Parses a whole answer body as one JSON document and decodes it as `Record` (one of the
/// four answers: AgentStatus, AlertsResponse, NetworkResponse, InventoryData); absent when
/// the body is not JSON (invalid UTF-8, trailing data, too deep) or does not match.
template <typename Record>
std::optional<Record> decode_body(const QByteArray& body);

}  // namespace zelto::dashboard
