// The dashboard view model against a real HTTP server on 127.0.0.1:7823: polling, the
// order of the fetches, one-step publication and the values the views read.
#include "core/dashboard_view_model.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "core/qml_types.h"
#include "fake_local_api.h"

namespace zelto::dashboard {
namespace {

using apitest::bodies::kAlerts;
using apitest::bodies::kInventory;
using apitest::bodies::kNetwork;
using apitest::bodies::kStatus;
using apitest::spin_for;
using apitest::spin_until;

/// Records the change signals and, at each one, whether all four values were already new.
class SignalLog {
public:
    // The lambdas capture this, so a log must stay at its address while the model can still emit.
    // Each is connected without a context object, which makes Qt call it directly inside the
    // emission, and that lets note() read the model at the very moment of the signal.
    explicit SignalLog(DashboardViewModel& model) : model_(model) {
        QObject::connect(&model, &DashboardViewModel::statusChanged, [this] { note("status"); });
        QObject::connect(&model, &DashboardViewModel::alertsChanged, [this] { note("alerts"); });
        QObject::connect(&model, &DashboardViewModel::networkConnectionsChanged, [this] { note("networkConnections"); });
        QObject::connect(&model, &DashboardViewModel::inventoryChanged, [this] { note("inventory"); });
    }

    /// Names of the signals in emission order.
    const QStringList& names() const { return names_; }
    /// The model's values as seen at each signal.
    const std::vector<QVariantMap>& snapshots() const { return snapshots_; }
    /// Waits until `refreshes` refreshes were published.
    bool wait_for_refreshes(int refreshes, int timeout_ms = 5000) const {
        // One refresh emits four signals, so 2 refreshes mean at least 8 names. A status signal
        // emitted outside a refresh counts too: with 5 names logged, three more satisfy a wait for
        // 2. The names are looked at only between rounds of the event loop, not in the middle of
        // an emission.
        return spin_until([&] { return names_.size() >= 4 * refreshes; }, timeout_ms);
    }

private:
    void note(const QString& name) {
        names_ << name;
        // All four properties are read whatever signal came, because a view may react to one
        // signal by reading another property. A model that assigned and announced one value after
        // the other would leave old values in the earlier snapshots.
        snapshots_.push_back({{"status", model_.status()},
                              {"alerts", model_.alerts()},
                              {"networkConnections", model_.networkConnections()},
                              {"inventory", model_.inventory()}});
    }

    DashboardViewModel& model_;
    QStringList names_;
    // Runs parallel to names_: the snapshot at index i was taken at the signal named at index i.
    std::vector<QVariantMap> snapshots_;
};

// The order matters, since tests compare it with the log as a list. It is the same as the order of
// the fetches.
const QStringList kOneRefresh{"status", "alerts", "networkConnections", "inventory"};

class DashboardViewModelTest : public apitest::LocalApiTest {
protected:
    // The delay applies to each path separately, so a refresh that fetches one after the other
    // takes at least four times as long: 120 ms for a delay of 30. Tests that need one different
    // answer script that path again afterwards, which replaces the entry made here.
    void script_all(int delay_ms = 0) {
        api().script("/api/status", apitest::ScriptedAnswer{200, kStatus, delay_ms});
        api().script("/api/alerts", apitest::ScriptedAnswer{200, kAlerts, delay_ms});
        api().script("/api/network", apitest::ScriptedAnswer{200, kNetwork, delay_ms});
        api().script("/api/inventory", apitest::ScriptedAnswer{200, kInventory, delay_ms});
    }

    // Absence has two forms: status and inventory become invalid variants, which QML sees as
    // undefined, while the two lists become empty lists whose length can still be read.
    static void expect_all_empty(const DashboardViewModel& model) {
        EXPECT_FALSE(model.status().isValid());
        EXPECT_TRUE(model.alerts().toList().isEmpty());
        EXPECT_TRUE(model.networkConnections().toList().isEmpty());
        EXPECT_FALSE(model.inventory().isValid());
    }
};

TEST_F(DashboardViewModelTest, StartsEmptyAndFetchesNothingBeforePolling) {
    tokens().write_system("t");
    // Token and answers are in place, so a fetch started by the constructor would get through and
    // show up as a connection.
    script_all();
    DashboardViewModel model;
    SignalLog log(model);
    expect_all_empty(model);
    // An invalid variant also gives an empty toList(), so this line is what tells a real empty
    // list from no value at all.
    EXPECT_TRUE(model.alerts().canConvert<QVariantList>());
    spin_for(100);
    EXPECT_EQ(api().connections(), 0);
    EXPECT_TRUE(log.names().isEmpty());
}

TEST_F(DashboardViewModelTest, RefreshFetchesInOrderOneAfterTheOtherThenPublishesAllFour) {
    tokens().write_system("t");
    // With 30 ms between request and answer, fetches that overlapped would put two "request"
    // entries next to each other in the event list.
    script_all(30);
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));

    const std::vector<QByteArray> expected{
        "request /api/status",  "answer /api/status",  "request /api/alerts",    "answer /api/alerts",
        "request /api/network", "answer /api/network", "request /api/inventory", "answer /api/inventory"};
    // The fake notes a request when its head has been read and an answer when it is written, so
    // strict alternation proves that each fetch waited for the one before.
    EXPECT_EQ(api().events(), expected);
    // Arrival times count from the making of the fake. Less than 2000 ms means startPolling()
    // fetches at once and does not wait for the first tick of the 5000 ms timer.
    EXPECT_LT(api().arrival_ms().front(), 2000);

    EXPECT_EQ(log.names(), kOneRefresh);
    // Already at the first signal, every value is the one of this refresh.
    const QVariantMap& first = log.snapshots().front();
    // This snapshot was taken at the "status" signal, before the other three were emitted, yet the
    // two alerts, the connection and the inventory must already be in it.
    EXPECT_TRUE(first.value("status").isValid());
    EXPECT_EQ(first.value("alerts").toList().size(), 2);
    EXPECT_EQ(first.value("networkConnections").toList().size(), 1);
    EXPECT_TRUE(first.value("inventory").isValid());
}

TEST_F(DashboardViewModelTest, PublishesTheValuesTheViewsRead) {
    tokens().write_system("t");
    script_all();
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));

    const QVariantMap status = model.status().toMap();
    EXPECT_EQ(status.value("protection_enabled"), QVariant(true));
    EXPECT_EQ(status.value("threat_count").toLongLong(), 0);
    EXPECT_EQ(status.value("last_alert").toString(), "");
    EXPECT_EQ(status.value("status").toString(), "ok");
    // The time stamp reaches the view as the text the daemon sent, with its microseconds and
    // offset unchanged.
    EXPECT_EQ(status.value("last_scan").toString(), "2026-01-02T03:04:05.678901+00:00");

    const QVariantList alerts = model.alerts().toList();
    ASSERT_EQ(alerts.size(), 2);
    const QVariantMap full = alerts[0].toMap();
    EXPECT_EQ(full.value("alert_type").toString(), "malware");
    EXPECT_EQ(full.value("severity").toString(), "high");
    EXPECT_EQ(full.value("title").toString(), "Bad file");
    EXPECT_EQ(full.value("file_path").toString(), "/tmp/x");
    // The scripted alert has neither field. A missing optional field must leave its key out, not
    // map to an empty string, so that QML can compare it with undefined.
    EXPECT_FALSE(full.contains("description"));
    EXPECT_FALSE(full.contains("timestamp"));
    const QVariantMap bare = alerts[1].toMap();
    // The second alert arrives with only alert_type and severity; the id is added on the way to
    // the view. Comparing the whole key set also catches any extra key.
    EXPECT_EQ(QSet<QString>(bare.keyBegin(), bare.keyEnd()), (QSet<QString>{"id", "alert_type", "severity"}));

    const QVariantList connections = model.networkConnections().toList();
    ASSERT_EQ(connections.size(), 1);
    const QVariantMap connection = connections[0].toMap();
    // The JSON key is "protocol" but the view reads "connectionProtocol". The check at the end of
    // this group makes sure that the value is not offered under the old name as well.
    EXPECT_EQ(connection.value("connectionProtocol").toString(), "tcp");
    EXPECT_EQ(connection.value("local_address").toString(), "127.0.0.1");
    EXPECT_EQ(connection.value("local_port").toString(), "7823");
    EXPECT_EQ(connection.value("remote_address").toString(), "");
    EXPECT_EQ(connection.value("remote_port").toString(), "0");
    EXPECT_EQ(connection.value("state").toString(), "Listen");
    EXPECT_EQ(connection.value("pid").toString(), "42");
    EXPECT_FALSE(connection.contains("risk_level"));
    EXPECT_FALSE(connection.contains("protocol"));

    const QVariantMap inventory = model.inventory().toMap();
    const QVariantList apps = inventory.value("apps").toList();
    ASSERT_EQ(apps.size(), 1);
    EXPECT_EQ(apps[0].toMap().value("name").toString(), "Editor");
    EXPECT_EQ(apps[0].toMap().value("version").toString(), "1.2");
    EXPECT_FALSE(apps[0].toMap().contains("publisher"));
    // The scripted app does carry an install_date of "2020", so this checks that the field is
    // dropped, whereas publisher was not in the answer at all.
    EXPECT_FALSE(apps[0].toMap().contains("install_date"));
    EXPECT_EQ(inventory.value("services").toList().size(), 2);
    EXPECT_EQ(inventory.value("network_interfaces").toList().size(), 1);
    EXPECT_TRUE(inventory.value("permissions").toList().isEmpty());
}

TEST_F(DashboardViewModelTest, IdsAreNewAtEveryRead) {
    tokens().write_system("t");
    script_all();
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));

    // Upper-case UUID text without braces, in groups of 8, 4, 4, 4 and 12 digits.
    const QRegularExpression form("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$");
    // Reads each property afresh, so one call collects 2 alert ids, 1 connection id and 1 app id,
    // 4 in all. Holding the lists in variables outside the lambda would defeat the test.
    const auto ids = [&] {
        QStringList result;
        for (const QVariant& alert : model.alerts().toList()) result << alert.toMap().value("id").toString();
        for (const QVariant& connection : model.networkConnections().toList())
            result << connection.toMap().value("id").toString();
        for (const QVariant& app : model.inventory().toMap().value("apps").toList())
            result << app.toMap().value("id").toString();
        return result;
    };
    const QStringList first = ids();
    // The event loop does not run between the two calls, so no refresh can replace the data; ids
    // that differ must come from the reading itself.
    const QStringList second = ids();
    ASSERT_EQ(first.size(), 4);
    for (const QString& id : first + second) EXPECT_TRUE(form.match(id).hasMatch()) << id.toStdString();
    for (qsizetype i = 0; i < first.size(); ++i) EXPECT_NE(first[i], second[i]);
}

TEST_F(DashboardViewModelTest, PollsEveryFiveSeconds) {
    tokens().write_system("t");
    script_all();
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();

    // The search goes through all descendants of the model, so any further QTimer object below it,
    // whatever its purpose, would break the count of one.
    const QList<QTimer*> timers = model.findChildren<QTimer*>();
    ASSERT_EQ(timers.size(), 1);
    EXPECT_EQ(timers[0]->interval(), 5000);
    EXPECT_TRUE(timers[0]->isActive());
    EXPECT_FALSE(timers[0]->isSingleShot());

    // One real period: the second refresh starts about five seconds after the first.
    ASSERT_TRUE(log.wait_for_refreshes(2, 7000));
    // Each refresh sends four requests, so index 0 is the first request of the first refresh and
    // index 4 the first of the second. At least five arrivals must exist before index 4 is read.
    ASSERT_GE(api().arrival_ms().size(), 5u);
    const qint64 period = api().arrival_ms()[4] - api().arrival_ms()[0];
    // The bounds around the 5000 ms interval leave 200 ms for an early tick and 1000 ms for a slow
    // machine.
    EXPECT_GE(period, 4800);
    EXPECT_LE(period, 6000);
    EXPECT_EQ(api().requests()[4].path, "/api/status");
}

// The fixture clears both token locations, so not writing one is enough to have none. The refresh
// must still end and publish, although it has nothing to send.
TEST_F(DashboardViewModelTest, WithoutTokenEveryRefreshPublishesEmptyValues) {
    script_all();
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));
    EXPECT_EQ(log.names(), kOneRefresh);
    expect_all_empty(model);
    EXPECT_EQ(api().connections(), 0);
    // Polling must go on without a token, otherwise a token written later would not be picked up
    // until someone called startPolling() again.
    EXPECT_TRUE(model.findChild<QTimer*>()->isActive());
}

// Without a status, a token file that cannot be read is the reason the header shows; with
// a status (here through the home token) there is none.
TEST_F(DashboardViewModelTest, OfflineReasonNamesAnUnreadableTokenFileWhileThereIsNoStatus) {
    tokens().make_system_unreadable();
    script_all();
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));
    EXPECT_FALSE(model.status().isValid());
    EXPECT_EQ(model.offlineReason(), "Cannot read /var/run/zelto/token: not a regular file");

    // The system path stays unreadable; only the fallback changes. Calling startPolling() again
    // starts the second refresh now, not at the next tick.
    tokens().write_home("t");
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(2));
    EXPECT_TRUE(model.status().isValid());
    EXPECT_TRUE(model.offlineReason().isEmpty());
}

// A token file left over from an earlier daemon is not shown as the reason while no daemon
// listens: the agent not running is.
TEST_F(DashboardViewModelTest, OfflineReasonSaysTheAgentIsNotRunningBeforeATokenProblem) {
    tokens().make_system_unreadable();
    // Closed before the model exists, so both problems hold from the first refresh on and the test
    // shows which one wins.
    api().close();
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));
    EXPECT_EQ(model.offlineReason(), "The agent is not running");
    EXPECT_TRUE(api().requests().empty());
}

TEST_F(DashboardViewModelTest, StoppedDaemonEmptiesEverything) {
    tokens().write_system("t");
    script_all();
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));
    ASSERT_TRUE(model.status().isValid());

    // Closing also aborts connections that are still open, so a kept-alive connection cannot serve
    // the next refresh.
    api().close();
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(2));
    expect_all_empty(model);
}

TEST_F(DashboardViewModelTest, FetchesFailIndependently) {
    tokens().write_system("t");
    script_all();
    // The alert has no severity, which makes the whole answer undecodable. The alerts stay empty
    // while the status before it and the two fetches after it succeed; four requests show that the
    // sequence was not cut short.
    api().script("/api/alerts", R"({"alerts":[{"alert_type":"a"}],"count":1})");
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));
    EXPECT_TRUE(model.status().isValid());
    EXPECT_TRUE(model.alerts().toList().isEmpty());
    EXPECT_EQ(model.networkConnections().toList().size(), 1);
    EXPECT_TRUE(model.inventory().isValid());
    EXPECT_EQ(api().requests().size(), 4u);
}

TEST_F(DashboardViewModelTest, EqualAnswersStillAnnounceFourChanges) {
    tokens().write_system("t");
    script_all();
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(2));
    // The second refresh brings the same bodies, yet all four signals come again, 8 names in
    // total. Views may therefore treat the signals as "a refresh ended" and not as "the value
    // differs".
    EXPECT_EQ(log.names(), kOneRefresh + kOneRefresh);
    // A repeated call restarts the one timer rather than adding another.
    EXPECT_EQ(model.findChildren<QTimer*>().size(), 1);
}

TEST_F(DashboardViewModelTest, FailedInventoryReplacesTheOldOne) {
    tokens().write_system("t");
    script_all();
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));
    ASSERT_TRUE(model.inventory().isValid());

    // The body is valid JSON but lacks "permissions", which the normal answer sends even when
    // empty. The decoding fails, and the inventory must become absent instead of keeping the
    // previous one.
    api().script("/api/inventory", R"({"apps":[],"services":[],"network_interfaces":[]})");
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(2));
    EXPECT_FALSE(model.inventory().isValid());
    EXPECT_TRUE(model.status().isValid());
}

// A refresh that is due while the previous one still waits (a daemon that hangs) is
// skipped: one request at a time, never a pile of them.
TEST_F(DashboardViewModelTest, ARefreshNeverStartsWhileThePreviousOneWaits) {
    tokens().write_system("t");
    script_all();
    // Must come after script_all(), which would overwrite it. The 300 ms hold the first refresh
    // open while the next two calls arrive.
    api().script("/api/status", apitest::ScriptedAnswer{200, kStatus, 300});
    DashboardViewModel model;
    SignalLog log(model);
    model.startPolling();
    model.startPolling();
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));
    // Gives a queued refresh time to show itself, yet ends well before the 5000 ms timer could
    // start a regular one.
    spin_for(500);
    EXPECT_EQ(log.names(), kOneRefresh) << "the calls during the refresh started none";
    const std::vector<QByteArray> one = {"request /api/status", "answer /api/status", "request /api/alerts",
                                         "answer /api/alerts", "request /api/network", "answer /api/network",
                                         "request /api/inventory", "answer /api/inventory"};
    EXPECT_EQ(api().events(), one);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(2)) << "a refresh after the last one ended runs";
}

// A refresh that waits past the limit shows no status but that the agent is not answering,
// at the limit and not only when the requests give up; a late status ends it.
TEST_F(DashboardViewModelTest, RefreshThatWaitsTooLongSaysTheAgentIsNotAnswering) {
    tokens().write_system("t");
    script_all();
    // The argument shortens the waiting limit to 300 ms so that the test need not sit through the
    // default.
    DashboardViewModel model(std::chrono::milliseconds(300));
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(1));
    ASSERT_TRUE(model.status().isValid());
    // The count is compared by difference, so the test does not depend on where it starts.
    const int shown = model.refreshCount();

    api().script("/api/status", apitest::ScriptedAnswer{200, kStatus, 1500});
    model.startPolling();
    // The wait ends at 1200 ms, before the answer due at 1500 ms, so the reason can only come from
    // the 300 ms limit and not from the request finishing.
    ASSERT_TRUE(spin_until([&] { return model.offlineReason() == "The agent is not answering"; }, 1200))
        << "said while the refresh still waits";
    EXPECT_EQ(log.names().size(), 5u) << "one change of the status, no refresh published";
    EXPECT_FALSE(model.status().isValid()) << "the last status is not shown as if it were current";
    // Reaching the limit raises the count although no refresh was published; the late refresh
    // raises it once more, to shown + 2.
    EXPECT_EQ(model.refreshCount(), shown + 1);

    ASSERT_TRUE(log.wait_for_refreshes(2, 5000));
    EXPECT_TRUE(model.status().isValid()) << "the late answer ends it";
    EXPECT_TRUE(model.offlineReason().isEmpty());
    EXPECT_EQ(model.refreshCount(), shown + 2);
}

// A hung refresh that ends without a status keeps the agent not answering; the next refresh
// that fails at once (nothing listens any more) ends that.
TEST_F(DashboardViewModelTest, NotAnsweringLastsUntilARefreshEndsWithoutWaiting) {
    tokens().write_system("t");
    script_all();
    api().script("/api/status", apitest::ScriptedAnswer{200, {}, 0, true});
    DashboardViewModel model(std::chrono::milliseconds(300));
    SignalLog log(model);
    model.startPolling();
    ASSERT_TRUE(spin_until([&] { return model.offlineReason() == "The agent is not answering"; }, 3000));
    // Aborting the connection ends the hanging request with an error, and the remaining fetches
    // find nobody listening. The refresh can then publish, without a status.
    api().close();
    ASSERT_TRUE(log.wait_for_refreshes(1));
    EXPECT_EQ(model.offlineReason(), "The agent is not answering");
    model.startPolling();
    ASSERT_TRUE(log.wait_for_refreshes(2));
    // The token is readable here, and the reason becomes empty. With an unreadable token file and
    // nothing listening, the same property says that the agent is not running.
    EXPECT_TRUE(model.offlineReason().isEmpty());
    EXPECT_FALSE(model.status().isValid());
}

TEST_F(DashboardViewModelTest, ModelGoneDuringARefreshIsHarmless) {
    tokens().write_system("t");
    script_all(100);
    // Declared outside the block because the lambda writes to it by reference and it is read after
    // the model is gone.
    bool changed = false;
    {
        DashboardViewModel model;
        QObject::connect(&model, &DashboardViewModel::statusChanged, [&] { changed = true; });
        model.startPolling();
        // Waiting for the request to arrive makes sure that the model is destroyed with an answer
        // pending, not before it sent anything.
        spin_until([&] { return !api().requests().empty(); });
    }
    // Longer than the 100 ms delay, so the time at which the answer was due passes while the event
    // loop runs.
    spin_for(300);
    EXPECT_FALSE(changed);
}

TEST_F(DashboardViewModelTest, QmlSeesTheContract) {
    tokens().write_system("t");
    script_all();
    // The type must be registered before the component is created, or the import in the QML text
    // fails.
    register_view_model_types();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // emptyAtFirst is a binding and follows the properties, so it has to be read before polling
    // fills them. The handler hangs on the inventory signal, the last of the four, and increments
    // refreshes once per published refresh.
    component.setData(R"(
        import ZeltoAgent 1.0
        DashboardViewModel {
            property bool emptyAtFirst: status === undefined && inventory === undefined
                                        && alerts.length === 0 && networkConnections.length === 0
            property int refreshes: 0
            property string seen: ""
            onInventoryChanged: {
                refreshes += 1
                seen = [typeof status.threat_count, typeof status.protection_enabled,
                        alerts[1].title === undefined, alerts[0].id !== alerts[0].id,
                        networkConnections[0].pid, inventory.services.length,
                        inventory.permissions.length].join(",")
            }
        }
    )", QUrl());
    // Declared after the engine, so the object is destroyed before the engine that created it.
    std::unique_ptr<QObject> model(component.create());
    ASSERT_TRUE(model) << component.errorString().toStdString();
    EXPECT_TRUE(model->property("emptyAtFirst").toBool());
    // The call goes by name through the meta-object, so it works only while startPolling() stays
    // invokable from QML.
    QMetaObject::invokeMethod(model.get(), "startPolling");
    ASSERT_TRUE(spin_until([&] { return model->property("refreshes").toInt() >= 1; }));
    // In order: threat_count is a number, protection_enabled a boolean, the second alert has no
    // title, two reads of one alert give different ids, then pid 42, 2 services and 0 permissions.
    EXPECT_EQ(model->property("seen").toString(), "number,boolean,true,true,42,2,0");
}

}  // namespace
}  // namespace zelto::dashboard
