"""The dashboard and the daemon as one system, used as a new user would: the real dashboard
(offscreen, through its test driver, which is the program's own start with a command channel
on standard input) and the real zelto-agent, run as a fresh normal account, against the fake
management server.

The flow: Save in the settings tab with a server URL holding a quote and a backslash and an API
key, Start, the daemon loads the written file and uses that server and key, the header shows the
daemon's status through its token, also after Stop and Start (a new token each time), the EICAR
test file in the watched folder raises the threat count, and Stop ends only the daemon while a
process that merely mentions "zelto-agent" and the dashboard itself (installed in a folder of
that name) survive. The tests of this file run in order on one running system."""

import os
import pwd
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from conftest import Dashboard, dashboard_driver, dashboard_environment, install_agent, remove, wait_until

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

    server = FakeServer(grpc_port=50051)
    server.start()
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


def test_stop_ends_only_the_daemon(system):
    stop_leaves_the_decoy_and_the_dashboard(system)
    system["dashboard"].call(op="quit")
