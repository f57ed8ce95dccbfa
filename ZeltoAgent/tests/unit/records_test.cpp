// The local API records: strict, all-or-nothing decoding of the four answers, encoding in
// declaration order, and the fresh identity of the listed records.
#include "core/records.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace zelto::dashboard {
namespace {

// The table rows are run-time data while decode_body takes the record type as a template argument,
// so each row carries this tag and decodes() turns it into the type.
enum class Route { Status, Alerts, Network, Inventory };

// One row of the table. `name` becomes part of the GoogleTest test name, so it must be unique and
// hold only letters, digits and underscores; `body` is the raw answer, which may be invalid JSON
// on purpose.
struct DecodeCase {
    const char* name;
    Route route;
    QByteArray body;
    bool decodes;
};

// Keeps just whether the body decoded and drops the record, so a table row says nothing about the
// values read. Those are checked by the per-record tests further down.
bool decodes(Route route, const QByteArray& body) {
    switch (route) {
        case Route::Status: return decode_body<AgentStatus>(body).has_value();
        case Route::Alerts: return decode_body<AlertsResponse>(body).has_value();
        case Route::Network: return decode_body<NetworkResponse>(body).has_value();
        case Route::Inventory: return decode_body<InventoryData>(body).has_value();
    }
    // The four cases above all return. A Route added without its own case would end here and count
    // as a refused body, so its rows that expect false would pass without decoding anything.
    return false;
}

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

// The body is printed on failure because the test name alone does not show which JSON was decoded.
TEST_P(DecodeTable, DecodesWholeOrNotAtAll) {
    EXPECT_EQ(decodes(GetParam().route, GetParam().body), GetParam().decodes) << GetParam().body.constData();
}

// A network answer with one connection element made of `fields`.
QByteArray network_with(const QByteArray& fields) { return R"({"connections":[{)" + fields + "}]}"; }
// The six members a connection needs, without braces, so a test can append an optional one that
// starts with its own comma, such as `,"pid":"42"`. The table below uses this value while it is
// being initialised, so the definition has to stay above it.
const QByteArray kConnectionFields =
    R"("protocol":"tcp","local_address":"10.0.0.1","local_port":"443","remote_address":"1.2.3.4","remote_port":"5555","state":"Established")";

// The count is spliced in as raw JSON rather than as a number, which lets a row send text no
// integer type could express: `"3"` with its quotes, `1e300` or `null`.
QByteArray status_with_count(const QByteArray& count) {
    return R"({"protection_enabled":true,"last_alert":"","status":"ok","last_scan":"t","threat_count":)" + count + "}";
}

// A null QByteArray leaves its key out, while "[]" writes the key with an empty list. That is how
// the rows tell a missing list, which is refused, from an empty one, which is accepted.
QByteArray inventory_with(const QByteArray& apps, const QByteArray& services, const QByteArray& interfaces,
                          const QByteArray& permissions) {
    QByteArray body = "{";
    // Members are collected first and joined afterwards, so leaving one out gives no stray comma.
    // Without services the body is `{"apps":[],"network_interfaces":[],"permissions":[]}`, still
    // valid JSON, and the refusal can come only from the absent key.
    QList<QByteArray> members;
    // isNull() and not isEmpty(): a QByteArray built from "" is empty but not null, and would
    // still write its key.
    if (!apps.isNull()) members << R"("apps":)" + apps;
    if (!services.isNull()) members << R"("services":)" + services;
    if (!interfaces.isNull()) members << R"("network_interfaces":)" + interfaces;
    if (!permissions.isNull()) members << R"("permissions":)" + permissions;
    return body + members.join(',') + "}";
}

// Rows mostly differ from an accepted body in one point, so a failure names the broken rule.
// Counts must be whole and fit 64 bits: 1e2 is 100 and decodes, 1.5 does not, and
// 9223372036854775808 is one above the largest signed value. Null equals absent for an optional
// member such as title or pid, but is refused for a required one. One bad element refuses the
// whole list, even between good ones. Unknown keys are ignored, and key names are case-sensitive.
const DecodeCase kDecodeCases[] = {
    // The status answer.
    {"StatusKeysInAnyOrder", Route::Status,
     R"({"threat_count":3,"status":"warning","last_scan":"t","last_alert":"x","protection_enabled":false})", true},
    {"StatusWithoutLastScan", Route::Status,
     R"({"protection_enabled":true,"threat_count":0,"last_alert":"","status":"ok"})", false},
    {"StatusCountAsString", Route::Status, status_with_count(R"("3")"), false},
    {"StatusCountWithFraction", Route::Status, status_with_count("1.5"), false},
    {"StatusCountBeyond64Bits", Route::Status, status_with_count("9223372036854775808"), false},
    {"StatusCountHuge", Route::Status, status_with_count("1e300"), false},
    {"StatusCountNegative", Route::Status, status_with_count("-2"), true},
    {"StatusCountIntegralExponent", Route::Status, status_with_count("1e2"), true},
    {"StatusCountNull", Route::Status, status_with_count("null"), false},
    {"StatusFlagAsString", Route::Status,
     R"({"protection_enabled":"true","threat_count":0,"last_alert":"","status":"ok","last_scan":"t"})", false},
    {"StatusFlagAsNumber", Route::Status,
     R"({"protection_enabled":1,"threat_count":0,"last_alert":"","status":"ok","last_scan":"t"})", false},
    {"StatusTextAsNumber", Route::Status,
     R"({"protection_enabled":true,"threat_count":0,"last_alert":7,"status":"ok","last_scan":"t"})", false},
    {"StatusKeyInOtherCase", Route::Status,
     R"({"Protection_enabled":true,"threat_count":0,"last_alert":"","status":"ok","last_scan":"t"})", false},
    {"StatusWithFurtherKeys", Route::Status,
     R"({"protection_enabled":true,"threat_count":0,"last_alert":"","status":"ok","last_scan":"t","uptime":9})", true},
    {"StatusAsArray", Route::Status, "[]", false},
    {"UnauthorizedText", Route::Status, "Unauthorized", false},
    {"EmptyBody", Route::Status, "", false},
    {"TrailingData", Route::Status,
     R"({"protection_enabled":true,"threat_count":0,"last_alert":"","status":"ok","last_scan":"t"} {})", false},
    {"InvalidUtf8", Route::Status,
     "{\"protection_enabled\":true,\"threat_count\":0,\"last_alert\":\"\xff\",\"status\":\"ok\",\"last_scan\":\"t\"}", false},
    // The alerts answer.
    {"AlertsEmptyWithCount", Route::Alerts, R"({"alerts":[],"count":0})", true},
    {"AlertRequiredOnly", Route::Alerts, R"({"alerts":[{"alert_type":"a","severity":"s"}]})", true},
    {"AlertTitleNull", Route::Alerts, R"({"alerts":[{"alert_type":"a","severity":"s","title":null}]})", true},
    {"AlertTitleNumber", Route::Alerts, R"({"alerts":[{"alert_type":"a","severity":"s","title":5}]})", false},
    {"OneAlertWithoutSeverity", Route::Alerts,
     R"({"alerts":[{"alert_type":"a","severity":"s"},{"alert_type":"b"},{"alert_type":"c","severity":"s"}]})", false},
    {"AlertElementNotObject", Route::Alerts, R"({"alerts":[{"alert_type":"a","severity":"s"},3]})", false},
    {"AlertsAsObject", Route::Alerts, R"({"alerts":{}})", false},
    {"AlertsMissing", Route::Alerts, R"({"count":0})", false},
    {"AlertsNull", Route::Alerts, R"({"alerts":null})", false},
    // The network answer.
    {"ConnectionComplete", Route::Network, network_with(kConnectionFields), true},
    {"ConnectionUdpEmptyRemote", Route::Network,
     network_with(R"("protocol":"udp","local_address":"0.0.0.0","local_port":"53","remote_address":"","remote_port":"0","state":"UDP")"),
     true},
    {"ConnectionMemberNameInsteadOfKey", Route::Network,
     network_with(R"("connectionProtocol":"tcp","local_address":"a","local_port":"1","remote_address":"b","remote_port":"2","state":"s")"),
     false},
    {"ConnectionPortAsNumber", Route::Network,
     network_with(R"("protocol":"tcp","local_address":"a","local_port":443,"remote_address":"b","remote_port":"2","state":"s")"),
     false},
    {"ConnectionPidAsNumber", Route::Network, network_with(kConnectionFields + R"(,"pid":42)"), false},
    {"ConnectionPidNull", Route::Network, network_with(kConnectionFields + R"(,"pid":null)"), true},
    {"ConnectionsEmptyWithThreats", Route::Network, R"({"connections":[],"threats":[]})", true},
    {"ConnectionsMissing", Route::Network, R"({"threats":[]})", false},
    // The inventory answer.
    {"InventoryAllEmpty", Route::Inventory, inventory_with("[]", "[]", "[]", "[]"), true},
    {"InventoryWithoutPermissions", Route::Inventory, inventory_with("[]", "[]", "[]", QByteArray()), false},
    {"InventoryWithoutServices", Route::Inventory, inventory_with("[]", QByteArray(), "[]", "[]"), false},
    {"InventoryWithoutInterfaces", Route::Inventory, inventory_with("[]", "[]", QByteArray(), "[]"), false},
    {"InventoryWithoutApps", Route::Inventory, inventory_with(QByteArray(), "[]", "[]", "[]"), false},
    {"AppWithFurtherKey", Route::Inventory,
     inventory_with(R"([{"name":"A","install_date":"2020-01-01"}])", "[]", "[]", "[]"), true},
    {"AppWithoutName", Route::Inventory, inventory_with(R"([{"version":"1"}])", "[]", "[]", "[]"), false},
    {"AppVersionNumber", Route::Inventory, inventory_with(R"([{"name":"A","version":1}])", "[]", "[]", "[]"), false},
    {"ServiceObjectsOfAnyKeys", Route::Inventory,
     inventory_with("[]", R"([{"label":"x","pid":"1"},{}])", R"([{"name":"lo"}])", "[]"), true},
    {"ServiceElementText", Route::Inventory, inventory_with("[]", R"(["x"])", "[]", "[]"), false},
    {"InterfaceElementArray", Route::Inventory, inventory_with("[]", "[]", "[[]]", "[]"), false},
    {"PermissionsText", Route::Inventory, inventory_with("[]", "[]", "[]", R"(["camera","disk"])"), true},
    {"PermissionElementNumber", Route::Inventory, inventory_with("[]", "[]", "[]", "[1]"), false},
    {"ServicesAsObject", Route::Inventory, inventory_with("[]", "{}", "[]", "[]"), false},
};

// The generator replaces GoogleTest's running index with the row's name, so a test reads
// `Records/DecodeTable.DecodesWholeOrNotAtAll/StatusCountNull` and can be picked by filter even
// after rows are inserted or moved.
INSTANTIATE_TEST_SUITE_P(Records, DecodeTable, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// The keys arrive in another order than the one encode() writes, and the three texts differ from
// each other, so a member filled from the wrong key or by position would show.
TEST(AgentStatusRecord, DecodesEveryMember) {
    const auto status = decode_body<AgentStatus>(
        R"({"threat_count":7,"status":"warning","last_scan":"2026-01-02T03:04:05+01:00","last_alert":"bad","protection_enabled":true})");
    // ASSERT ends the test here when decoding failed; with EXPECT the lines below would
    // dereference an empty result.
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->protection_enabled);
    EXPECT_EQ(status->threat_count, 7);
    EXPECT_EQ(status->last_alert, "bad");
    EXPECT_EQ(status->status, "warning");
    EXPECT_EQ(status->last_scan, "2026-01-02T03:04:05+01:00");
}

TEST(AgentStatusRecord, ThreatCountKeepsAll64Bits) {
    // Beyond the 53 bits a double holds exactly.
    const struct {
        QByteArray text;
        // A decoder that went through double would fail here: 9007199254740993 is 2^53 + 1 and
        // would round to 9007199254740992. INT64_MAX and INT64_MIN are the two ends of the
        // accepted range, and "1.0" shows that a fraction of zero still counts as whole.
        std::int64_t value;
    } cases[] = {{"9007199254740993", 9007199254740993LL},
                 {"9223372036854775807", INT64_MAX},
                 {"-9223372036854775808", INT64_MIN},
                 {"1.0", 1}};
    for (const auto& c : cases) {
        const auto status = decode_body<AgentStatus>(status_with_count(c.text));
        // The text is added to the message because the cases share one loop and the line number
        // does not tell them apart.
        ASSERT_TRUE(status) << c.text.constData();
        EXPECT_EQ(status->threat_count, c.value) << c.text.constData();
    }
}

// The first alert has a null title and lacks the other three keys, the second sets all four, so
// both ways of being absent are compared with a filled record. The `count` beside the list is not
// part of the decoded record.
TEST(ThreatAlertRecord, OptionalMembersAbsentOrSet) {
    const auto answer = decode_body<AlertsResponse>(
        R"({"alerts":[{"alert_type":"a","severity":"s","title":null},)"
        R"({"alert_type":"b","severity":"t","title":"T","description":"D","file_path":"/f","timestamp":"now"}],"count":2})");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->alerts.size(), 2);
    const ThreatAlert& bare = answer->alerts[0];
    EXPECT_EQ(bare.alert_type, "a");
    EXPECT_EQ(bare.severity, "s");
    // The four are joined with || so that a single set member makes the expectation fail.
    EXPECT_FALSE(bare.title || bare.description || bare.file_path || bare.timestamp);
    const ThreatAlert& full = answer->alerts[1];
    // An optional equals a QString only when it holds that very text, so an unset member fails
    // here without a separate check.
    EXPECT_EQ(full.title, QString("T"));
    EXPECT_EQ(full.description, QString("D"));
    EXPECT_EQ(full.file_path, QString("/f"));
    EXPECT_EQ(full.timestamp, QString("now"));
}

// The JSON key and the C++ member differ in name here: `protocol` fills connectionProtocol, and
// the table row ConnectionMemberNameInsteadOfKey checks that the member's name is not accepted as
// a key. Ports and pid are text, so "42" is compared as a string.
TEST(NetworkConnectionRecord, ProtocolKeyFillsConnectionProtocol) {
    const auto answer = decode_body<NetworkResponse>(network_with(kConnectionFields + R"(,"pid":"42","risk_level":"low")"));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->connections.size(), 1);
    const NetworkConnection& connection = answer->connections[0];
    EXPECT_EQ(connection.connectionProtocol, "tcp");
    EXPECT_EQ(connection.local_address, "10.0.0.1");
    EXPECT_EQ(connection.local_port, "443");
    EXPECT_EQ(connection.remote_address, "1.2.3.4");
    EXPECT_EQ(connection.remote_port, "5555");
    EXPECT_EQ(connection.state, "Established");
    EXPECT_EQ(connection.pid, QString("42"));
    EXPECT_EQ(connection.risk_level, QString("low"));
}

// The app "B" comes before "A" in the input, so a decoder that sorted the list would be caught.
TEST(InventoryRecord, KeepsListsInOrder) {
    const auto inventory = decode_body<InventoryData>(inventory_with(
        R"([{"name":"B","publisher":"P","path":"/Applications/B.app"},{"name":"A","version":"2"}])",
        R"([{"label":"s1"},{"label":"s2"},{"label":"s3"}])", R"([{"name":"lo"}])", R"(["p"])"));
    ASSERT_TRUE(inventory);
    ASSERT_EQ(inventory->apps.size(), 2);
    EXPECT_EQ(inventory->apps[0].name, "B");
    EXPECT_EQ(inventory->apps[0].publisher, QString("P"));
    EXPECT_EQ(inventory->apps[0].path, QString("/Applications/B.app"));
    EXPECT_FALSE(inventory->apps[0].version);
    EXPECT_EQ(inventory->apps[1].version, QString("2"));
    ASSERT_EQ(inventory->services.size(), 3);
    // Services have no fixed members; each element stays a JSON object and is read by key.
    // Checking the last of three also checks the order.
    EXPECT_EQ(inventory->services[2].value("label").toString(), "s3");
    EXPECT_EQ(inventory->network_interfaces.size(), 1);
    EXPECT_EQ(inventory->permissions, QList<QString>{"p"});
}

// id() makes a new value at each call and is not stored in the record. Code that has to find an
// alert again must keep the text it read, since a second call on the same alert gives another one.
TEST(RecordIdentity, ThreatAlertIdIsNewUpperCaseUuidTextAtEveryRead) {
    const auto answer = decode_body<AlertsResponse>(R"({"alerts":[{"alert_type":"a","severity":"s"}]})");
    ASSERT_TRUE(answer);
    const ThreatAlert& alert = answer->alerts[0];
    // Stricter than a general UUID check: it refuses the braces and the lower-case digits that
    // QUuid::toString() writes by default.
    const QRegularExpression form("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    const QString first = alert.id();
    const QString second = alert.id();
    // 32 hexadecimal digits in groups of 8, 4, 4, 4 and 12, plus four hyphens, give 36 characters.
    EXPECT_EQ(first.size(), 36);
    EXPECT_TRUE(form.match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(form.match(second).hasMatch()) << second.toStdString();
    EXPECT_NE(first, second);
}

// Connections and apps return a QUuid and not text like ThreatAlert, so the values can go into one
// set directly.
TEST(RecordIdentity, ConnectionAndAppIdsAreNewAtEveryRead) {
    const auto network = decode_body<NetworkResponse>(network_with(kConnectionFields));
    const auto inventory = decode_body<InventoryData>(inventory_with(R"([{"name":"A"}])", "[]", "[]", "[]"));
    ASSERT_TRUE(network && inventory);
    QSet<QUuid> seen;
    for (int i = 0; i < 3; ++i) {
        seen.insert(network->connections[0].id());
        seen.insert(inventory->apps[0].id());
    }
    // Three rounds with two reads each make six ids. The set drops duplicates, so one repeated
    // value, within a record or between the two, would leave fewer.
    EXPECT_EQ(seen.size(), 6);
    // Six different values could still include the null UUID, which would mean an id that was
    // never generated.
    EXPECT_FALSE(seen.contains(QUuid()));
}

// The inputs list their keys out of order on purpose, because a decoder that kept the input and
// wrote it back would otherwise pass. The expected texts are compared character by character,
// spacing included.
TEST(RecordEncoding, WritesDeclarationOrderAndLeavesOutAbsentMembers) {
    const auto status = decode_body<AgentStatus>(
        R"({"threat_count":2,"status":"warning","last_scan":"t","last_alert":"a/\"b\"","protection_enabled":true})");
    ASSERT_TRUE(status);
    // A QJsonObject would write its keys sorted, with last_alert first, so this order has to come
    // from the encoder itself. The text also fixes the escaping: quotes get a backslash, the slash
    // in `a/` does not.
    EXPECT_EQ(status->encode(),
              R"({"protection_enabled":true,"threat_count":2,"last_alert":"a/\"b\"","status":"warning","last_scan":"t"})");

    const auto alerts = decode_body<AlertsResponse>(
        R"({"alerts":[{"timestamp":"now","severity":"s","alert_type":"a","title":null}],"count":1})");
    ASSERT_TRUE(alerts);
    // The null title is left out rather than written as null, and `count` is gone because the
    // record does not keep it.
    EXPECT_EQ(alerts->encode(), R"({"alerts":[{"alert_type":"a","severity":"s","timestamp":"now"}]})");

    const auto network = decode_body<NetworkResponse>(network_with(kConnectionFields + R"(,"pid":"9")"));
    ASSERT_TRUE(network);
    EXPECT_EQ(network->encode(),
              R"({"connections":[{"protocol":"tcp","local_address":"10.0.0.1","local_port":"443",)"
              R"("remote_address":"1.2.3.4","remote_port":"5555","state":"Established","pid":"9"}]})");

    const auto inventory = decode_body<InventoryData>(
        inventory_with(R"([{"version":"1","name":"A"}])", R"([{"b":"2","a":"1"}])", "[]", R"(["p"])"));
    ASSERT_TRUE(inventory);
    // Apps follow declaration order, so name comes before version. A service has no declared
    // order, and its keys come out sorted: `b`, `a` in the input becomes `a`, `b`. Empty lists are
    // written as [], since decoding refuses an inventory with a missing list.
    EXPECT_EQ(inventory->encode(),
              R"({"apps":[{"name":"A","version":"1"}],"services":[{"a":"1","b":"2"}],"network_interfaces":[],"permissions":["p"]})");
}

// Runs decode, encode and decode again with a non-ASCII letter and a control character, the texts
// most easily damaged by escaping.
TEST(RecordEncoding, EncodedRecordsDecodeToTheSameValues) {
    const auto inventory = decode_body<InventoryData>(inventory_with(
        R"([{"name":"Ü \u0001","publisher":"P"}])", R"([{"x":"1"}])", R"([{"name":"en0"}])", R"(["a"])"));
    ASSERT_TRUE(inventory);
    const auto again = decode_body<InventoryData>(inventory->encode());
    ASSERT_TRUE(again);
    // Comparing the two encodings covers all lists at once; the two checks below then make sure
    // that the name was not already damaged in the first pass.
    EXPECT_EQ(again->encode(), inventory->encode());
    EXPECT_EQ(again->apps[0].name, QString::fromUtf8("Ü \x01"));
    EXPECT_EQ(again->apps[0].publisher, QString("P"));
}

}  // namespace
}  // namespace zelto::dashboard
