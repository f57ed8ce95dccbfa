// The header: the two status badges, the last-scan column and how dates are shown.
import QtQuick
import QtTest
import "../../qml"

// The test case itself is never visible, so the views under test are made in this visible item.
Item {
    id: root
    width: 1000
    height: 200

    TestCase {
        id: testCase
        name: "HeaderView"
        when: windowShown

        Theme { id: theme }

        Component {
            id: headerComponent
            HeaderView { width: 960 }
        }

        function makeHeader(status) {
            const header = createTemporaryObject(headerComponent, root, status === undefined ? {} : { status: status })
            verify(header)
            return header
        }

        function badge(header, name) {
            const item = findChild(header, name)
            verify(item, name)
            return {
                value: findChild(item, "badgeValue").text,
                dot: String(findChild(item, "badgeDot").color),
                valueItem: findChild(item, "badgeValue")
            }
        }

        function record(status, count, lastScan) {
            return { protection_enabled: true, threat_count: count, last_alert: "", status: status, last_scan: lastScan }
        }

        function test_without_status_shows_offline_and_no_last_scan() {
            const header = makeHeader(undefined)
            const status = badge(header, "statusBadge")
            const threats = badge(header, "threatsBadge")
            compare(status.value, "OFFLINE")
            compare(status.dot, String(theme.red))
            compare(threats.value, "0")
            compare(threats.dot, String(theme.green))
            verify(!findChild(header, "lastScanLabel").visible)
            verify(!findChild(header, "lastScanValue").visible)
            compare(findChild(header, "lastScanColumn").height, 0)
        }

        function test_status_badge_data() {
            return [
                { tag: "ok", status: "ok", shown: "OK", healthy: true },
                { tag: "OK", status: "OK", shown: "OK", healthy: false },
                { tag: "Ok", status: "Ok", shown: "OK", healthy: false },
                { tag: "leading blank", status: " ok", shown: " OK", healthy: false },
                { tag: "running", status: "running", shown: "RUNNING", healthy: false },
                { tag: "empty", status: "", shown: "", healthy: false },
                { tag: "full case mapping", status: "straße", shown: "STRASSE", healthy: false },
                { tag: "markup", status: "<b>ok</b>", shown: "<B>OK</B>", healthy: false }
            ]
        }

        function test_status_badge(data) {
            const header = makeHeader(record(data.status, 0, "x"))
            const status = badge(header, "statusBadge")
            compare(status.value, data.shown)
            compare(status.valueItem.textFormat, Text.PlainText)
            compare(status.dot, String(data.healthy ? theme.green : theme.red))
        }

        function test_threats_badge_data() {
            return [
                { tag: "zero", count: 0, shown: "0", healthy: true },
                { tag: "three", count: 3, shown: "3", healthy: false },
                { tag: "no grouping", count: 12000, shown: "12000", healthy: false },
                { tag: "negative", count: -1, shown: "-1", healthy: false }
            ]
        }

        function test_threats_badge(data) {
            const header = makeHeader(record("ok", data.count, "x"))
            const threats = badge(header, "threatsBadge")
            compare(threats.value, data.shown)
            compare(threats.dot, String(data.healthy ? theme.green : theme.red))
        }

        function test_badges_are_judged_independently() {
            const header = makeHeader(record("ok", 5, "x"))
            compare(badge(header, "statusBadge").dot, String(theme.green))
            compare(badge(header, "threatsBadge").dot, String(theme.red))
        }

        function test_last_scan_data() {
            const shortForm = function (millis) { return new Date(millis).toLocaleString(Qt.locale(), Locale.ShortFormat) }
            return [
                { tag: "utc", text: "2024-03-05T14:07:09Z", shown: shortForm(Date.UTC(2024, 2, 5, 14, 7, 9)) },
                { tag: "plus two hours", text: "2024-03-05T14:07:09+02:00", shown: shortForm(Date.UTC(2024, 2, 5, 12, 7, 9)) },
                { tag: "minus half an hour", text: "2024-12-31T23:50:00-00:30", shown: shortForm(Date.UTC(2025, 0, 1, 0, 20, 0)) },
                // Fractions of 1 to 9 digits, as the daemon writes them, are the same instant.
                { tag: "fraction of 1 digit", text: "2024-03-05T14:07:09.2Z", shown: shortForm(Date.UTC(2024, 2, 5, 14, 7, 9, 200)) },
                { tag: "fraction of 3 digits", text: "2024-03-05T14:07:09.250Z", shown: shortForm(Date.UTC(2024, 2, 5, 14, 7, 9, 250)) },
                { tag: "fraction of 6 digits", text: "2024-03-05T23:59:59.999999+02:00", shown: shortForm(Date.UTC(2024, 2, 5, 21, 59, 59, 999)) },
                { tag: "fraction of 9 digits", text: "2026-12-16T11:18:27.070903659+00:00", shown: shortForm(Date.UTC(2026, 11, 16, 11, 18, 27, 70)) },
                { tag: "fraction of 10 digits", text: "2024-03-05T14:07:09.1234567890Z", shown: "2024-03-05T14:07:09.1234567890Z" },
                { tag: "point without digits", text: "2024-03-05T14:07:09.Z", shown: "2024-03-05T14:07:09.Z" },
                { tag: "date only", text: "2024-03-05", shown: "2024-03-05" },
                { tag: "no zone", text: "2024-03-05T14:07:09", shown: "2024-03-05T14:07:09" },
                { tag: "impossible day", text: "2023-02-29T10:00:00Z", shown: "2023-02-29T10:00:00Z" },
                { tag: "empty", text: "", shown: "" },
                { tag: "markup", text: "<i>never</i> %1", shown: "<i>never</i> %1" }
            ]
        }

        function test_last_scan(data) {
            const header = makeHeader(record("ok", 0, data.text))
            const label = findChild(header, "lastScanLabel")
            const value = findChild(header, "lastScanValue")
            verify(label.visible)
            compare(label.text, "Last Scan")
            verify(value.visible)
            verify(value.height > 0, "the date takes a line under the label, even when empty")
            compare(value.text, data.shown)
            compare(value.textFormat, Text.PlainText)
        }

        function test_offline_reason_is_shown_only_without_a_status() {
            const header = makeHeader(undefined)
            const reason = findChild(header, "offlineReason")
            verify(!reason.visible, "no reason known: plain OFFLINE")
            const height = header.implicitHeight
            header.offlineReason = "Cannot read /var/run/zelto/token: Permission denied"
            verify(reason.visible)
            wait(50)
            compare(header.implicitHeight, height, "the reason does not push what follows down")
            compare(reason.lineCount, 1)
            compare(reason.text, "Cannot read /var/run/zelto/token: Permission denied")
            compare(reason.textFormat, Text.PlainText)
            compare(badge(header, "statusBadge").value, "OFFLINE")
            header.status = record("ok", 0, "x")
            verify(!reason.visible)
        }

        function test_status_change_updates_the_badges() {
            const header = makeHeader(record("ok", 0, "x"))
            compare(badge(header, "statusBadge").value, "OK")
            header.status = undefined
            compare(badge(header, "statusBadge").value, "OFFLINE")
            verify(!findChild(header, "lastScanValue").visible)
        }
    }
}
