"""The dashboard and the daemon as one system, used as a new user would: the real dashboard
(offscreen, through its test driver, which is the program's own start with a command channel
on standard input) and the real zelto-agent, run as a fresh normal account, against the fake
management server.

The flow: Save in the settings tab with a server URL holding a quote and a backslash and an API
key, Start, the daemon loads the written file and uses that server and key, the header shows the
daemon's status through its token, also after Stop and Start (a new token each time), the EICAR
test file in the watched folder raises the threat count, and Stop ends only the daemon while a
process that merely mentions "zelto-agent" and the dashboard itself (installed in a folder of
that name) survive. Before that, saved settings survive a reopen and a second save and a pasted
line break is refused; after it, the user without root sees the alert in the Alerts tab and the
applications in the Inventory tab (the daemon keeps both files in ~/.veldcrest), a hung daemon
holds no pile of connections, and another user's daemon is named rather than taken for the
user's own. Around these: the empty Inventory tab says why it is empty, an import refuses a file
the daemon cannot load and keeps the working file, a daemon that skipped the user's file is
named in red, a hung daemon is said not to answer and a second Stop kills it, a daemon killed
right after Start is reported by its signal, and the tab's "another user" line follows the
header. The tests of this file run in order on one running system."""

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import time
import tomllib
import urllib.request
from pathlib import Path

import pytest

from conftest import Dashboard, dashboard_driver, dashboard_environment, fake_tool, install_agent, remove, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fake_server"))
from fake_server import FakeServer  # noqa: E402

USER = "zdash"
HOME = Path("/tmp/zelto-dash-e2e") / USER
# The dashboard and the daemon lie in a folder named like the daemon: a stop that matched
# command lines would end the dashboard too.
INSTALL = Path("/opt/zelto-agent/bin")
CONFIG = HOME / ".config/veldcrest/config.toml"
BACKEND_LOG = HOME / ".veldcrest/logs/backend.log"
HOME_TOKEN = HOME / ".zelto/token"
SERVER_URL = 'http://127.0.0.1:50051/dash"board\\path'
API_KEY = 'key-"quoted"-\\slash-1'
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
EICAR_FILE = Path("/tmp/dash-e2e-eicar.com")
# The files the daemon serves to the dashboard: a user without root cannot write /var/log.
SERVED = HOME / ".veldcrest"
SYSTEM_SERVED = Path("/var/log/veldcrest-agent")
PROFILER_REPORT = json.dumps({"SPApplicationsDataType": [
    {"_name": "Fake Editor", "version": "2.1", "path": "/Applications/Fake Editor.app"}]})

# A bound that holds on a machine loaded ten times over: the dashboard polls every 5 s and
# checks the daemon 2 s after a start.
UI_WAIT = 60.0


def daemon_pids(uid):
    """Processes named exactly zelto-agent of the user `uid`."""
    out = subprocess.run(["/usr/bin/pgrep", "-x", "-u", str(uid), "zelto-agent"], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


def grpc_keys(server):
    """The x-api-key values of the gRPC calls the server received."""
    keys = []
    for record in server.requests("grpc"):
        keys += [value for key, value in record.get("metadata", []) if key == "x-api-key"]
    return keys


@pytest.fixture(scope="module")
def system():
    """A fresh account, the dashboard and the daemon installed side by side, the fake server
    on the daemon's gRPC port, and the dashboard running as that account."""
    driver = dashboard_driver(os.environ["ZELTO_BUILD_DIR"])
    remove(HOME.parent)
    subprocess.run(["/usr/sbin/userdel", USER], capture_output=True)
    subprocess.run(["/usr/sbin/useradd", "-M", "-d", str(HOME), "-s", "/bin/sh", USER], check=True)
    account = pwd.getpwnam(USER)
    HOME.parent.mkdir(parents=True)
    HOME.parent.chmod(0o755)
    HOME.mkdir(mode=0o700)
    os.chown(HOME, account.pw_uid, account.pw_gid)

    remove(INSTALL.parent)
    install_agent(os.environ["ZELTO_AGENT_BIN"], INSTALL)
    shutil.copy2(driver, INSTALL / "ZeltoAgent")
    # The daemon writes its alert log beside its program.
    for path in (INSTALL.parent, INSTALL):
        os.chown(path, account.pw_uid, account.pw_gid)
    remove(EICAR_FILE)

    # gRPC on 50051; REST on the URL without ":50051", port 80, whatever path the URL has.
    server = FakeServer(grpc_port=50051, http_port=80)
    server.start()
    server.script({"method": "POST", "path_regex": r".*/api/ioc/session/start", "json": {"session_id": 9}})
    server.script({"method": "POST", "path_regex": r".*/api/ioc/session/9/results", "status": 200, "body": "{}"})
    # The daemon runs as the account: the fake tool records its calls where that account may write.
    tool_records = HOME.parent / "tools"
    tool_records.mkdir()
    tool_records.chmod(0o777)
    fake_tool("/usr/sbin/system_profiler", stdout=PROFILER_REPORT, record=tool_records / "system_profiler.calls")
    env = dashboard_environment(HOME, USER)
    dashboard = Dashboard.start(INSTALL / "ZeltoAgent", account, env, HOME.parent / "dashboard.stderr")
    decoys = []

    def decoy():
        """A process of the same user whose command line, not its name, holds "zelto-agent"."""
        process = subprocess.Popen(["/bin/sh", "-c", "sleep 600; : /etc/zelto-agent.toml"], env=env,
                                   user=account.pw_uid, group=account.pw_gid, extra_groups=[])
        decoys.append(process)
        return process

    yield {"account": account, "dashboard": dashboard, "server": server, "decoy": decoy}

    dashboard.kill()
    subprocess.run(["/usr/bin/pkill", "-x", "-u", str(account.pw_uid), "zelto-agent"])
    for process in decoys:
        process.kill()
        process.wait(timeout=30)
    server.stop()
    remove(EICAR_FILE)
    remove(INSTALL.parent)
    subprocess.run(["/usr/sbin/userdel", USER], capture_output=True)
    remove(HOME.parent)


def stop_leaves_the_decoy_and_the_dashboard(system):
    account, dashboard = system["account"], system["dashboard"]
    decoy = system["decoy"]()
    assert daemon_pids(account.pw_uid), "a daemon runs before the stop"
    dashboard.click("stopAgentButton")
    wait_until(lambda: not daemon_pids(account.pw_uid), UI_WAIT, message="the daemon to end")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is not running", "the stopped status")
    assert decoy.poll() is None, "a process that only mentions zelto-agent survives the stop"
    assert dashboard.running(), "the dashboard, in a folder named zelto-agent, survives the stop"


def same_place(before, after):
    """Whether two geometries of one item agree to the pixel."""
    return all(abs(before[key] - after[key]) < 1 for key in ("x", "y", "width", "height"))


def button_places(dashboard):
    return [dashboard.geometry(name) for name in ("startAgentButton", "stopAgentButton")]


def reopen_settings(dashboard):
    """Leaves the settings tab and comes back: the tab is made anew and reads the file back."""
    dashboard.click("tab_dashboard")
    dashboard.click("tab_settings")
    dashboard.wait_for("agentStatusText", "text", lambda t: t.startswith("Agent is"), "the settings tab")


def test_without_an_agent_the_inventory_tab_says_why_it_is_empty(system):
    dashboard = system["dashboard"]
    dashboard.click("tab_inventory")
    text = dashboard.wait_for("emptyMessage", "text", lambda t: isinstance(t, str) and t != "",
                              "why the inventory tab is empty")
    assert text == "No inventory to show. The agent is not running or cannot be reached.", text
    dashboard.click("tab_dashboard")


def test_settings_survive_a_reopen_and_a_second_save_and_a_pasted_line_break_is_refused(system):
    dashboard = system["dashboard"]
    url = 'http://127.0.0.1:50051/räum"lich\\pfad\\'
    key = 'k\\ey-"q"-é東-\\u0041'
    dashboard.click("tab_settings")
    dashboard.type("serverUrlField", url)
    dashboard.type("apiKeyField", key)
    dashboard.click("saveButton")
    assert dashboard.get("statusText", "text").startswith("✅ Config saved to ")
    first = tomllib.loads(CONFIG.read_text())["agent"]

    reopen_settings(dashboard)
    assert dashboard.get("serverUrlField", "text") == url
    assert dashboard.get("apiKeyField", "text") == key
    dashboard.click("saveButton")
    assert dashboard.get("statusText", "text").startswith("✅ Config saved to ")
    again = tomllib.loads(CONFIG.read_text())["agent"]
    assert (again["server_url"], again["api_key"]) == (url, key) == (first["server_url"], first["api_key"])
    reopen_settings(dashboard)
    assert (dashboard.get("serverUrlField", "text"), dashboard.get("apiKeyField", "text")) == (url, key)

    # A key pasted with the end of its line: refused with a message, nothing written.
    written = CONFIG.read_bytes()
    dashboard.paste("apiKeyField", "pasted-key\n")
    assert dashboard.get("apiKeyField", "text") == "pasted-key\n", "the field holds what was pasted"
    dashboard.click("saveButton")
    message = dashboard.get("statusText", "text")
    assert message.startswith("❌ The API key holds a line break"), message
    assert "pasted-key" not in message
    assert CONFIG.read_bytes() == written


def import_file(dashboard, path):
    """Browse and Import Config, the file `path` chosen and confirmed in the panel; the
    outcome's text."""
    before = dashboard.get("statusText", "text")
    dashboard.click("importButton")
    dashboard.wait_for("configPicker", "visible", lambda v: v is True, "the open panel")
    dashboard.choose("configPicker", path)
    return dashboard.wait_for("statusText", "text", lambda t: t != before and t != "", "the outcome of the import")


def test_import_refuses_a_file_the_agent_cannot_load_and_replaces_the_working_file_with_one_it_can(system):
    account, dashboard = system["account"], system["dashboard"]
    picks = HOME / "picks"
    picks.mkdir()
    os.chown(picks, account.pw_uid, account.pw_gid)
    working = CONFIG.read_bytes()
    working_inode = CONFIG.stat().st_ino
    refused = {
        "broken.toml": b'[agent]\napi_key = "k\n[telemetry]\n',
        "big-config.toml": b'[agent]\nserver_url = "http://127.0.0.1:50051"\napi_key = "only-these"\n',
    }
    dashboard.click("tab_settings")
    for name, text in refused.items():
        (picks / name).write_bytes(text)
        message = import_file(dashboard, picks / name)
        assert message.startswith(f"❌ Not imported: the agent cannot load {name} ("), message
        assert message.endswith("). Nothing was written."), message
        assert CONFIG.read_bytes() == working, "the working file stays byte for byte"
        assert CONFIG.stat().st_ino == working_inode
        assert os.listdir(CONFIG.parent) == ["config.toml"], "nothing written beside it"
        assert not dashboard.get("selectionRow", "visible"), "a refused file is not shown as selected"

    loadable = working + b"\n# imported from picks\n"
    (picks / "imported.toml").write_bytes(loadable)
    message = import_file(dashboard, picks / "imported.toml")
    assert message.startswith(f"✅ Config imported to {CONFIG}. "), message
    assert CONFIG.read_bytes() == loadable
    assert CONFIG.stat().st_ino != working_inode, "written beside the working file and renamed over it"
    assert (CONFIG.stat().st_mode & 0o777) == 0o600
    assert os.listdir(CONFIG.parent) == ["config.toml"]
    assert dashboard.get("selectionText", "text") == "Selected: imported.toml"
    assert dashboard.get("selectionRow", "visible")


def test_saved_settings_reach_the_daemon_and_the_header_follows_it(system):
    account, dashboard, server = system["account"], system["dashboard"], system["server"]
    assert not (HOME / ".veldcrest").exists(), "a fresh account"

    dashboard.click("tab_settings")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is not running", "the first check")
    dashboard.type("serverUrlField", SERVER_URL)
    dashboard.type("apiKeyField", API_KEY)
    assert dashboard.get("serverUrlField", "text") == SERVER_URL
    dashboard.click("saveButton")
    message = dashboard.get("statusText", "text")
    assert message.startswith(f"✅ Config saved to {CONFIG}. "), message
    assert "/etc/zelto, /usr/local/etc/zelto" in message

    written = tomllib.loads(CONFIG.read_text())
    assert list(written) == ["agent", "telemetry", "detection", "protection", "av", "tunnel", "scanner", "logging"]
    assert written["agent"]["server_url"] == SERVER_URL
    assert written["agent"]["api_key"] == API_KEY
    assert (CONFIG.stat().st_mode & 0o777) == 0o600

    dashboard.click("startAgentButton")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is running", "the started daemon")
    assert (HOME / ".veldcrest/logs").stat().st_mode & 0o777 == 0o700
    wait_until(lambda: "Loaded config from: config.toml" in BACKEND_LOG.read_text(errors="replace"), UI_WAIT,
               message="the daemon's configuration line")
    [pid] = daemon_pids(account.pw_uid)
    assert Path(f"/proc/{pid}/comm").read_text() == "zelto-agent\n", "the daemon keeps its program name"
    # The daemon's working-directory candidate is the written file.
    cwd = Path(os.readlink(f"/proc/{pid}/cwd"))
    assert (cwd / "config.toml").samefile(CONFIG)
    assert "Using default config" not in BACKEND_LOG.read_text(errors="replace")

    wait_until(lambda: API_KEY in grpc_keys(server), UI_WAIT, message="a gRPC call with the typed key")

    # The header shows the daemon's own status, read with the token the daemon wrote.
    dashboard.wait_for("statusBadge", "value", lambda v: v not in ("OFFLINE", None), "the daemon's status")
    first_token = HOME_TOKEN.read_text()

    # Stop and start again as the same user: a new token, which the header picks up.
    stop_leaves_the_decoy_and_the_dashboard(system)
    dashboard.wait_for("statusBadge", "value", lambda v: v == "OFFLINE", "OFFLINE once the daemon is gone")
    dashboard.click("startAgentButton")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is running", "the restarted daemon")
    wait_until(lambda: HOME_TOKEN.exists() and HOME_TOKEN.read_text() not in ("", first_token), UI_WAIT,
               message="a new token")
    dashboard.wait_for("statusBadge", "value", lambda v: v not in ("OFFLINE", None), "the status with the new token")


def test_eicar_in_the_watched_folder_raises_the_threat_count(system):
    dashboard = system["dashboard"]
    EICAR_FILE.write_bytes(EICAR)
    dashboard.wait_for("threatsBadge", "value", lambda v: v.isdigit() and int(v) > 0, "threats above 0")
    assert dashboard.get("statusBadge", "value") == "WARNING"


def test_the_alert_shows_in_the_alerts_tab_of_a_user_without_root(system):
    dashboard = system["dashboard"]
    assert not SYSTEM_SERVED.exists(), "a daemon without root cannot make the system folder"
    wait_until(lambda: (SERVED / "alert.log").exists(), UI_WAIT, message="the alert log in ~/.veldcrest")
    log = BACKEND_LOG.read_text(errors="replace")
    assert f"Alert log for the dashboard: {SERVED / 'alert.log'}" in log
    assert f"Inventory file: {SERVED / 'inventory.json'}" in log
    dashboard.click("tab_alerts")
    dashboard.wait_for("alertList", "count", lambda n: isinstance(n, int) and n > 0, "the alert in the list")
    assert not dashboard.get("emptyState", "visible"), "not \"No threats detected\""
    assert dashboard.get("threatsBadge", "value") != "0"


def restart_with_settings(dashboard, url, key):
    dashboard.click("tab_settings")
    dashboard.type("serverUrlField", url)
    dashboard.type("apiKeyField", key)
    dashboard.click("saveButton")
    assert dashboard.get("statusText", "text").startswith("✅ Config saved to ")
    dashboard.click("stopAgentButton")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is not running", "the stopped daemon")
    dashboard.click("startAgentButton")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is running", "the started daemon")


def test_the_inventory_shows_for_a_user_without_root(system):
    dashboard = system["dashboard"]
    restart_with_settings(dashboard, "http://127.0.0.1:50051", "plain-key")
    wait_until(lambda: (SERVED / "inventory.json").exists(), UI_WAIT, message="the inventory in ~/.veldcrest")
    dashboard.click("tab_inventory")
    dashboard.wait_for("appList", "count", lambda n: isinstance(n, int) and n > 0, "the applications")
    assert dashboard.get("appName", "text") == "Fake Editor"
    assert not dashboard.get("loadingText", "visible")
    assert not dashboard.get("inventoryEmpty", "visible")

    # All five cards, "Recent Alerts" among them, are in view at the window's default size.
    dashboard.click("tab_dashboard")
    dashboard.wait_for("appsCard", "visible", lambda v: v is True, "the inventory's cards")
    height = dashboard.call(op="window", prop="height")
    assert height == 700, "the default size"
    for card in ("appsCard", "servicesCard", "interfacesCard", "connectionsCard", "alertsCard"):
        place = dashboard.geometry(card)
        assert place["y"] >= 0 and place["y"] + place["height"] <= height, f"{card} lies at {place}"


def test_a_config_file_the_agent_skips_is_named_in_red_in_the_settings_tab(system):
    dashboard = system["dashboard"]
    dashboard.click("tab_settings")
    dashboard.click("stopAgentButton")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is not running", "the stopped daemon")
    good = CONFIG.read_bytes()
    CONFIG.write_bytes(good.replace(b"[tunnel]", b"[tunnel_gone]"))
    try:
        dashboard.click("startAgentButton")
        # The daemon may be seen running before it has written which files it skipped; the tab
        # reads its output again at each refresh.
        dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is running on its built-in configuration",
                           "the started daemon on its built-in configuration")
        problem = dashboard.get("agentConfigProblem", "text")
        assert problem == "Skipped config file config.toml: missing field `tunnel`", problem
        assert dashboard.get("agentConfigProblem", "visible")
        log = BACKEND_LOG.read_text(errors="replace")
        assert log.index("Skipped config file config.toml: missing field `tunnel`\n") < \
            log.index("Using default config (no config file found)\n"), log[:2000]
    finally:
        CONFIG.write_bytes(good)
    dashboard.click("stopAgentButton")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is not running", "the stopped daemon")
    dashboard.click("startAgentButton")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is running", "the daemon on the user's file")
    assert not dashboard.get("agentConfigProblem", "visible")


def connections_to_the_local_api(pid):
    """The TCP connections of process `pid` to port 7823 that are open or opening."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        remote_port = int(fields[2].split(":")[1], 16)
        # 01 established, 02 SYN sent
        if remote_port == 7823 and fields[3] in ("01", "02") and fields[9] in inodes:
            count += 1
    return count


def test_a_hung_daemon_holds_few_connections(system):
    account, dashboard = system["account"], system["dashboard"]
    dashboard.click("tab_dashboard")
    dashboard.wait_for("statusBadge", "value", lambda v: v not in ("OFFLINE", None), "the daemon's status")
    [pid] = daemon_pids(account.pw_uid)
    os.kill(pid, signal.SIGSTOP)
    try:
        # Six polls' worth: before, each one opened a connection of its own and left it waiting.
        most = 0
        deadline = time.monotonic() + 32
        while time.monotonic() < deadline:
            most = max(most, connections_to_the_local_api(dashboard.popen.pid))
            time.sleep(0.5)
        assert most <= 2, f"{most} connections to the hung daemon"
    finally:
        os.kill(pid, signal.SIGCONT)
    dashboard.wait_for("statusBadge", "value", lambda v: v not in ("OFFLINE", None), "the status once it runs on",
                       timeout=2 * UI_WAIT)


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_a_hung_agent_is_said_not_to_answer_and_a_second_stop_kills_it(system):
    account, dashboard = system["account"], system["dashboard"]
    dashboard.click("tab_settings")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is running", "the running daemon")
    dashboard.wait_for("statusBadge", "value", lambda v: v not in ("OFFLINE", None), "the daemon's status",
                       timeout=2 * UI_WAIT)
    [pid] = daemon_pids(account.pw_uid)
    places = button_places(dashboard)
    os.kill(pid, signal.SIGSTOP)
    try:
        # A refresh waits for up to four requests of 60 s each; the header says after 10 s.
        dashboard.wait_for("offlineReason", "text", lambda t: t == "The agent is not answering",
                           "the header on the hung daemon", timeout=UI_WAIT)
        assert dashboard.get("statusBadge", "value") == "OFFLINE"
        assert not dashboard.get("lastScanValue", "visible"), "no frozen last scan"

        dashboard.click("stopAgentButton")
        message = dashboard.wait_for("agentStartMessage", "text", lambda t: t != "", "what the stop gave",
                                     timeout=UI_WAIT)
        assert message.startswith("The agent did not stop"), message
        assert process_exists(pid), "SIGTERM stays pending on a stopped process"
        assert dashboard.get("stopAgentButton", "text") == "Kill Agent"
        assert [same_place(a, b) for a, b in zip(places, button_places(dashboard))] == [True, True], \
            "the message does not move the buttons"

        dashboard.click("stopAgentButton")
        wait_until(lambda: not process_exists(pid), UI_WAIT, message="the daemon killed")
        dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is not running", "the killed daemon")
        assert dashboard.get("agentStartMessage", "text") == ""
        assert dashboard.get("stopAgentButton", "text") == "Stop Agent"
        wait_until(lambda: "The agent was ended by signal 9" in BACKEND_LOG.read_text(errors="replace"), UI_WAIT,
                   message="the end line of the killed daemon")
    finally:
        if process_exists(pid):
            os.kill(pid, signal.SIGCONT)


def test_an_agent_killed_soon_after_start_is_reported_by_its_signal(system):
    """Its log holds routine ERROR lines, but its end line is the reason."""
    account, dashboard = system["account"], system["dashboard"]
    dashboard.click("tab_settings")
    dashboard.click("stopAgentButton")
    wait_until(lambda: not daemon_pids(account.pw_uid), UI_WAIT, message="no daemon")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is not running", "no daemon")
    wait_until(lambda: dashboard.get("agentStartMessage", "text") == "", UI_WAIT, message="no message before the start")
    places = button_places(dashboard)
    for _ in range(3):
        dashboard.click("startAgentButton")
        started = time.monotonic()
        killed = False
        # Killed before the check 2 s after the start, once it has logged a routine error
        # (or at 1.5 s without one, on a machine too slow for that).
        while time.monotonic() - started < 1.6 and not killed:
            pids = daemon_pids(account.pw_uid)
            late = time.monotonic() - started >= 1.5
            if pids and (late or " ERROR " in BACKEND_LOG.read_text(errors="replace")):
                os.kill(pids[0], signal.SIGKILL)
                killed = True
            time.sleep(0.02)
        if killed and time.monotonic() - started < 1.8:
            break
        # Too slow on a loaded machine: the check may already have found it; again.
        dashboard.click("stopAgentButton")
        wait_until(lambda: not daemon_pids(account.pw_uid), UI_WAIT, message="the daemon to end")
        dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is not running", "no daemon")
    else:
        pytest.fail("the daemon could not be killed within 1.5 s of Start")
    message = dashboard.wait_for("agentStartMessage", "text", lambda t: t != "", "the end reason")
    assert message == "The agent ended at once: The agent was ended by signal 9", message
    assert dashboard.get("agentStatusText", "text") == "Agent is not running"
    assert [same_place(a, b) for a, b in zip(places, button_places(dashboard))] == [True, True], \
        "the message does not move the buttons"


ROOT_TOKEN = Path("/var/run/zelto/token")


def local_api_answers(token_file):
    """True when the daemon on the local API's port answers /api/status with the token kept
    in `token_file`."""
    try:
        request = urllib.request.Request("http://127.0.0.1:7823/api/status",
                                         headers={"x-agent-token": token_file.read_text().strip()})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as answer:
            return answer.status == 200
    except OSError:
        return False


def test_another_users_daemon_is_named_and_left_alone(system, tmp_path):
    account, dashboard = system["account"], system["dashboard"]
    dashboard.click("tab_settings")
    dashboard.click("stopAgentButton")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is not running", "the user's daemon ended")
    env = {"HOME": "/root", "PATH": "/usr/bin:/bin", "NO_COLOR": "1", "no_proxy": "*", "no_grpc_proxy": "*"}
    with open(tmp_path / "root-daemon.log", "wb") as out:
        other = subprocess.Popen([str(INSTALL / "zelto-agent")], cwd=str(tmp_path), env=env, stdout=out,
                                 stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: Path("/var/run/zelto/token").exists(), UI_WAIT, message="root's daemon")
        reopen_settings(dashboard)
        dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is running as another user (root)",
                           "root's daemon named")
        dashboard.click("startAgentButton")
        message = dashboard.get("agentStartMessage", "text")
        assert "another user (root)" in message, message
        assert not daemon_pids(account.pw_uid), "no second daemon beside root's"
        dashboard.click("stopAgentButton")
        message = dashboard.get("agentStartMessage", "text")
        assert message == "Not stopped: the running agent belongs to another user (root).", message
        # The click has done all it does by its reply. An answer of root's daemon after it shows
        # that the daemon was not sent a signal that ends it: it would have ended before it
        # could answer.
        wait_until(lambda: other.poll() is not None or local_api_answers(ROOT_TOKEN), UI_WAIT,
                   message="an answer of root's daemon after the click")
        assert other.poll() is None, "root's daemon runs on"
        # The header cannot read root's token: while that daemon runs, that is the reason.
        dashboard.wait_for("offlineReason", "text", lambda t: t == "Cannot read /var/run/zelto/token: Permission denied",
                           "the token the user may not read", timeout=UI_WAIT)
    finally:
        other.kill()
        other.wait(timeout=30)
    # The tab, still shown, looks at the processes again with the header's next refresh.
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is not running",
                       "the tab's line once root's daemon ended", timeout=UI_WAIT)
    # No daemon now, and root's token is left behind: the header says the agent is not
    # running, not that the token cannot be read.
    dashboard.wait_for("offlineReason", "text", lambda t: t == "The agent is not running", "the reason",
                       timeout=UI_WAIT)
    dashboard.click("tab_settings")
    dashboard.click("startAgentButton")
    dashboard.wait_for("agentStatusText", "text", lambda t: t == "Agent is running", "the user's daemon again")


def test_stop_ends_only_the_daemon(system):
    stop_leaves_the_decoy_and_the_dashboard(system)
    system["dashboard"].call(op="quit")
