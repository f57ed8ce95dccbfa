/*
 * Turns the daemon's JSON answers into records and records back into JSON text. decode_body parses
 * a body and passes its top-level object to the record's decode, which reads the members through
 * one Fields object. Fields carries a failure flag across the reads, so a decode reads everything
 * first and asks ok() once before returning. Lists call the element's decode for each item, so a
 * mismatch deep inside makes the outer answer absent too. Encoding chains calls on an
 * ObjectWriter, where the call order becomes the key order and finish() closes the object.
 */
#include "core/records.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace zelto::dashboard {

namespace {

// QJsonValue keeps every JSON number under one type: its parser stores integral numbers
// that fit 64 bits as exact integers (so 9007199254740993 keeps its digits) and everything
// else as a double. A number is an integer member when it is such an exact integer, or a
// double with an integral value inside the 64-bit range; 1.5, 1e19 and strings are not.
std::optional<std::int64_t> exact_integer(const QJsonValue& value) {
    // True for both ways of storing a number, so it only rules out the other JSON types, including
    // the undefined value of a missing key.
    if (!value.isDouble()) return std::nullopt;
    const QCborValue stored = QCborValue::fromJsonValue(value);
    if (stored.isInteger()) return stored.toInteger();
    const double number = value.toDouble();
    // 2^63 is exact as a double while the largest 64-bit integer is not, so the upper bound is
    // tested with >= and the lower one with <, because -2^63 itself fits.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // The range has to be settled before the cast, since converting an out-of-range double to an
    // integer is undefined. For example 3.0 passes and gives 3, while 1.5 truncates to 1 and is
    // refused.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -kTwoTo63 || number >= kTwoTo63)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

// Reads the members of one JSON object and remembers the first mismatch, so that a record
// is either decoded whole or dropped.
class Fields {
public:
    explicit Fields(QJsonObject object) : object_(std::move(object)) {}

    bool ok() const { return ok_; }

    // An empty string counts as a match; a missing key, null or another JSON type does not.
    QString text(const QString& key) {
        const QJsonValue value = required(key);
        if (!value.isString()) return fail<QString>();
        return value.toString();
    }

    // A missing key and null both read as absent without failing the record, but a value of
    // another type, such as the number 7, still fails it.
    std::optional<QString> optional_text(const QString& key) {
        // Read directly and not through required(), which would mark the record as failed when the
        // key is missing.
        const QJsonValue value = object_.value(key);
        if (value.isUndefined() || value.isNull()) return std::nullopt;
        if (!value.isString()) return fail<std::optional<QString>>();
        return value.toString();
    }

    bool boolean(const QString& key) {
        const QJsonValue value = required(key);
        if (!value.isBool()) return fail<bool>();
        return value.toBool();
    }

    std::int64_t integer(const QString& key) {
        // A missing key needs no separate test here, because exact_integer refuses undefined and
        // null as well.
        const std::optional<std::int64_t> number = exact_integer(required(key));
        if (!number) return fail<std::int64_t>();
        return *number;
    }

    /// A required list; `decode_element` gives an optional element, and one absent element
    /// fails the whole list.
    template <typename Element, typename Decode>
    QList<Element> list(const QString& key, Decode decode_element) {
        const QJsonValue value = required(key);
        // An empty array passes and gives an empty list; only a missing key, null or a non-array
        // fails here.
        if (!value.isArray()) return fail<QList<Element>>();
        const QJsonArray array = value.toArray();
        QList<Element> elements;
        elements.reserve(array.size());
        for (const QJsonValue& item : array) {
            std::optional<Element> element = decode_element(item);
            // Stops at the first bad element and discards those already decoded, so a caller never
            // gets a shortened list.
            if (!element) return fail<QList<Element>>();
            elements.append(std::move(*element));
        }
        return elements;
    }

private:
    // Sets the flag but still returns the value, so the caller's own type test decides what is
    // handed back.
    QJsonValue required(const QString& key) {
        const QJsonValue value = object_.value(key);
        if (value.isUndefined() || value.isNull()) ok_ = false;
        return value;
    }

    // Hands back an empty, zero or false placeholder so that the decode can carry on reading. Such
    // a value looks like real data, so it must not be used before ok() has been checked.
    template <typename T>
    T fail() {
        ok_ = false;
        return T{};
    }

    QJsonObject object_;
    // Only goes from true to false; a later good read never restores it.
    bool ok_ = true;
};

// Reports a mismatch by an absent result, which Fields::list turns into failure of the whole list.
std::optional<QString> text_element(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// Checks only that the element is an object; its members are not looked at.
std::optional<QJsonObject> object_element(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    return value.toObject();
}

// Writes one JSON object with its keys in the order they are added (QJsonObject would sort
// them); values are escaped by QJsonDocument.
class ObjectWriter {
public:
    // The json argument must already be valid JSON text, as it is appended without escaping. An
    // empty buffer means no member was written yet, so the first call opens the brace and later
    // ones add a comma: boolean("a", true) then integer("b", 2) leaves {"a":true,"b":2 for
    // finish() to close.
    ObjectWriter& raw(const char* key, const QByteArray& json) {
        out_ += out_.isEmpty() ? "{" : ",";
        out_ += quoted(QString::fromLatin1(key));
        out_ += ':';
        out_ += json;
        return *this;
    }
    ObjectWriter& text(const char* key, const QString& value) { return raw(key, quoted(value)); }
    // An absent value leaves the key out instead of writing null; optional_text reads both the
    // same way, so decoding the output gives absent again.
    ObjectWriter& text(const char* key, const std::optional<QString>& value) {
        return value ? text(key, *value) : *this;
    }
    ObjectWriter& boolean(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
    ObjectWriter& integer(const char* key, std::int64_t value) {
        // The cast selects one overload of number() on platforms where the 64-bit type is long.
        // The digits are written straight from the integer, so large values lose nothing.
        return raw(key, QByteArray::number(static_cast<qlonglong>(value)));
    }
    // encode_item must return finished JSON text for one element; an empty list is written as [].
    template <typename List, typename Encode>
    ObjectWriter& list(const char* key, const List& items, Encode encode_item) {
        QByteArray json = "[";
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (i > 0) json += ',';
            json += encode_item(items[i]);
        }
        json += ']';
        return raw(key, json);
    }
    // Returns a new array and leaves the buffer open. With no member written the buffer has no
    // opening brace either, hence the separate {} case.
    QByteArray finish() const { return out_.isEmpty() ? QByteArray("{}") : out_ + "}"; }

    static QByteArray quoted(const QString& value) {
        // QJsonDocument holds only an object or an array at the top, so the string is wrapped in a
        // one-element array and the brackets are cut off: hi becomes ["hi"], 6 bytes, and the 4
        // bytes from index 1 are "hi" with its quotes.
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    }

private:
    QByteArray out_;
};

// QJsonObject keeps its keys sorted, so these nested objects do not keep the order the daemon
// sent.
QByteArray encode_object(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString new_uuid_text() {
    // toString gives lower-case hex digits, so the upper case has to be applied separately.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

}  // namespace

std::optional<AgentStatus> AgentStatus::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    Fields fields(value.toObject());
    AgentStatus record;
    // Reading goes on after a mismatch. If threat_count arrives as "3", the member is set to 0,
    // the flag drops and the remaining members are still read.
    record.protection_enabled = fields.boolean(QStringLiteral("protection_enabled"));
    record.threat_count = fields.integer(QStringLiteral("threat_count"));
    record.last_alert = fields.text(QStringLiteral("last_alert"));
    record.status = fields.text(QStringLiteral("status"));
    record.last_scan = fields.text(QStringLiteral("last_scan"));
    // Up to this test the record may hold placeholders, so it must stay the last step before the
    // return.
    if (!fields.ok()) return std::nullopt;
    return record;
}

QByteArray AgentStatus::encode() const {
    // The temporary writer lives until the end of the full expression, so the references returned
    // along the chain stay valid until finish() has made its result.
    return ObjectWriter()
        .boolean("protection_enabled", protection_enabled)
        .integer("threat_count", threat_count)
        .text("last_alert", last_alert)
        .text("status", status)
        .text("last_scan", last_scan)
        .finish();
}

// Two calls on the same alert give different texts, so code that needs to find a row again must
// store the value it got.
QString ThreatAlert::id() const { return new_uuid_text(); }

// Only alert_type and severity are required, and their text is accepted as it comes, without
// comparison to a set of known values.
std::optional<ThreatAlert> ThreatAlert::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    Fields fields(value.toObject());
    ThreatAlert record;
    record.alert_type = fields.text(QStringLiteral("alert_type"));
    record.severity = fields.text(QStringLiteral("severity"));
    record.title = fields.optional_text(QStringLiteral("title"));
    record.description = fields.optional_text(QStringLiteral("description"));
    record.file_path = fields.optional_text(QStringLiteral("file_path"));
    record.timestamp = fields.optional_text(QStringLiteral("timestamp"));
    if (!fields.ok()) return std::nullopt;
    return record;
}

QByteArray ThreatAlert::encode() const {
    return ObjectWriter()
        .text("alert_type", alert_type)
        .text("severity", severity)
        .text("title", title)
        .text("description", description)
        .text("file_path", file_path)
        .text("timestamp", timestamp)
        .finish();
}

QUuid NetworkConnection::id() const { return QUuid::createUuid(); }

std::optional<NetworkConnection> NetworkConnection::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    Fields fields(value.toObject());
    NetworkConnection record;
    // The JSON key differs from the member's name; encode() uses the same key, and the two must
    // stay in step.
    record.connectionProtocol = fields.text(QStringLiteral("protocol"));
    record.local_address = fields.text(QStringLiteral("local_address"));
    // Ports must be JSON strings: "443" is accepted, while the number 443 fails this connection
    // and with it the whole network answer.
    record.local_port = fields.text(QStringLiteral("local_port"));
    record.remote_address = fields.text(QStringLiteral("remote_address"));
    record.remote_port = fields.text(QStringLiteral("remote_port"));
    record.state = fields.text(QStringLiteral("state"));
    record.pid = fields.optional_text(QStringLiteral("pid"));
    record.risk_level = fields.optional_text(QStringLiteral("risk_level"));
    if (!fields.ok()) return std::nullopt;
    return record;
}

QByteArray NetworkConnection::encode() const {
    return ObjectWriter()
        .text("protocol", connectionProtocol)
        .text("local_address", local_address)
        .text("local_port", local_port)
        .text("remote_address", remote_address)
        .text("remote_port", remote_port)
        .text("state", state)
        .text("pid", pid)
        .text("risk_level", risk_level)
        .finish();
}

QUuid InstalledApp::id() const { return QUuid::createUuid(); }

std::optional<InstalledApp> InstalledApp::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    Fields fields(value.toObject());
    InstalledApp record;
    // The one required member; an application with nothing but a name still decodes.
    record.name = fields.text(QStringLiteral("name"));
    record.version = fields.optional_text(QStringLiteral("version"));
    record.publisher = fields.optional_text(QStringLiteral("publisher"));
    record.path = fields.optional_text(QStringLiteral("path"));
    if (!fields.ok()) return std::nullopt;
    return record;
}

QByteArray InstalledApp::encode() const {
    return ObjectWriter()
        .text("name", name)
        .text("version", version)
        .text("publisher", publisher)
        .text("path", path)
        .finish();
}

std::optional<InventoryData> InventoryData::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    Fields fields(value.toObject());
    InventoryData record;
    // All four lists must be present even when they have no elements; leaving out "permissions"
    // alone makes the inventory absent.
    record.apps = fields.list<InstalledApp>(QStringLiteral("apps"), &InstalledApp::decode);
    record.services = fields.list<QJsonObject>(QStringLiteral("services"), &object_element);
    record.network_interfaces = fields.list<QJsonObject>(QStringLiteral("network_interfaces"), &object_element);
    record.permissions = fields.list<QString>(QStringLiteral("permissions"), &text_element);
    if (!fields.ok()) return std::nullopt;
    return record;
}

QByteArray InventoryData::encode() const {
    return ObjectWriter()
        .list("apps", apps, [](const InstalledApp& app) { return app.encode(); })
        .list("services", services, &encode_object)
        .list("network_interfaces", network_interfaces, &encode_object)
        .list("permissions", permissions, &ObjectWriter::quoted)
        .finish();
}

std::optional<AlertsResponse> AlertsResponse::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    Fields fields(value.toObject());
    AlertsResponse record;
    // Elements are appended in array order, so the alerts keep the order in which the daemon sent
    // them.
    record.alerts = fields.list<ThreatAlert>(QStringLiteral("alerts"), &ThreatAlert::decode);
    if (!fields.ok()) return std::nullopt;
    return record;
}

QByteArray AlertsResponse::encode() const {
    return ObjectWriter().list("alerts", alerts, [](const ThreatAlert& alert) { return alert.encode(); }).finish();
}

std::optional<NetworkResponse> NetworkResponse::decode(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    Fields fields(value.toObject());
    NetworkResponse record;
    record.connections = fields.list<NetworkConnection>(QStringLiteral("connections"), &NetworkConnection::decode);
    if (!fields.ok()) return std::nullopt;
    return record;
}

QByteArray NetworkResponse::encode() const {
    return ObjectWriter()
        .list("connections", connections, [](const NetworkConnection& connection) { return connection.encode(); })
        .finish();
}

template <typename Record>
std::optional<Record> decode_body(const QByteArray& body) {
    // The parser refuses invalid UTF-8, trailing data and nesting deeper than 1024 levels.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // A valid document whose top level is an array is refused too, and an empty body already fails
    // in the parser.
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return Record::decode(document.object());
}

// The template's body is visible only in this source file, so each answer type used elsewhere
// needs its instantiation here; a new one without it fails at link time.
template std::optional<AgentStatus> decode_body<AgentStatus>(const QByteArray&);
template std::optional<AlertsResponse> decode_body<AlertsResponse>(const QByteArray&);
template std::optional<NetworkResponse> decode_body<NetworkResponse>(const QByteArray&);
template std::optional<InventoryData> decode_body<InventoryData>(const QByteArray&);

}  // namespace zelto::dashboard
