"""Telemetry seen from outside: the first cycle opens an IOC session on the management server,
gathers the inventory (applications from system_profiler, services from launchctl), writes it to
/var/log/veldcrest-agent/inventory.json and uploads the same bytes to the session. A refused
session start writes and uploads nothing; a link planted at the debug trace path is not followed."""

import base64
import json
import os
import re
import sys
import time
from pathlib import Path

import pytest

from conftest import fake_tool, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fake_server"))
from fake_server import FakeServer  # noqa: E402

INVENTORY = Path("/var/log/veldcrest-agent/inventory.json")
DEBUG_TRACE = Path("/tmp/agent_debug.txt")
START_WAIT = 30.0
CYCLE_WAIT = 30.0
TARGET = "zelto_agent::telemetry::collector"
MACHINE = "bb-telemetry-machine"
API_KEY = "blackbox-api-key"

PROFILER_REPORT = json.dumps({"SPApplicationsDataType": [
    {"_name": "Fake Editor", "version": "2.1", "path": "/Applications/Fake Editor.app",
     "obtained_from": "identified_developer"},
    {"_name": "Other Tool", "version": "1.0", "obtained_from": "apple"},
]})
LAUNCHCTL_LIST = "PID\tStatus\tLabel\n311\t0\tcom.example.running\n-\t0\tcom.example.stopped\n"


@pytest.fixture
def server():
    with FakeServer() as fake:
        yield fake


@pytest.fixture(autouse=True)
def clean_files():
    for path in (INVENTORY, DEBUG_TRACE):
        if path.exists() or path.is_symlink():
            path.unlink()
    yield


@pytest.fixture
def tools():
    """Fake system_profiler and launchctl at their real paths."""
    return {
        "profiler": fake_tool("/usr/sbin/system_profiler", stdout=PROFILER_REPORT),
        "launchctl": fake_tool("/bin/launchctl", stdout=LAUNCHCTL_LIST),
    }


def start_agent(config_file, daemon, server, **telemetry):
    settings = {"enabled": True, "batch_interval_seconds": 3600, "collect_processes": True,
                "collect_network": True, "collect_services": True}
    settings.update(telemetry)
    config_file({
        "agent": {"server_url": f"http://127.0.0.1:{server.http_port}", "machine_identifier": MACHINE,
                  "api_key": API_KEY},
        "telemetry": settings,
    })
    agent = daemon()
    agent.wait_for_line(r"Agent started successfully\. All modules running\.", timeout=START_WAIT)
    return agent


def session_requests(server, suffix):
    return [r for r in server.requests("http") if r["path"].startswith("/api/ioc/session/")
            and r["path"].endswith(suffix)]


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def log_line(message, level="(?:INFO|WARN|ERROR)"):
    return rf"^\S+\s+{level} {re.escape(TARGET)}: {re.escape(message)}$"


def test_a_cycle_writes_the_inventory_and_uploads_the_same_bytes(config_file, daemon, server, tools):
    server.script({"method": "POST", "path": "/api/ioc/session/start", "json": {"session_id": 77}})
    server.script({"method": "POST", "path": "/api/ioc/session/77/results", "status": 200, "body": "{}"})
    agent = start_agent(config_file, daemon, server)

    upload = wait_until(lambda: session_requests(server, "/results"), timeout=CYCLE_WAIT,
                        message="the results upload")[0]
    agent.wait_for_line(log_line("Telemetry batch processed successfully"), timeout=CYCLE_WAIT)

    start = session_requests(server, "/start")[0]
    assert start["method"] == "POST"
    assert start["json"] == {"machine_identifier": MACHINE}
    assert header(start, "Authorization") == [f"Bearer {API_KEY}"]
    assert header(start, "X-API-Key") == [API_KEY]
    assert upload["path"] == "/api/ioc/session/77/results"
    assert header(upload, "Content-Type") == ["application/json"]

    stored = INVENTORY.read_bytes()
    assert base64.b64decode(upload["body_b64"]) == stored
    report = json.loads(stored)
    assert json.dumps(report, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode() == stored
    assert report["agent_version"] == "0.1.0"
    assert report["scan_type"] == "inventory"

    inventory = report["inventory"]
    names = [app["name"] for app in inventory["installed_apps"]]
    assert names == ["Fake Editor", "Other Tool"]
    editor = inventory["installed_apps"][0]
    assert editor["version"] == "2.1"
    assert editor["publisher"] == "identified_developer"
    assert inventory["active_services"] == [
        {"name": "com.example.running", "status": "running"},
        {"name": "com.example.stopped", "status": "stopped"},
    ]
    pids = {p["pid"] for p in inventory["running_processes"]}
    assert str(agent.pid) in pids
    assert inventory["network_interfaces"]
    assert inventory["file_changes"] == []
    assert set(inventory["system_info"]) == {"disks", "kernel", "machine", "memory", "network_info", "node_name",
                                             "release", "system"}

    assert tools["profiler"].calls()[0]["argv"] == ["SPApplicationsDataType", "-json"]
    assert tools["launchctl"].calls()[0]["argv"] == ["list"]
    agent.wait_for_line(log_line("Started new IOC session: 77"), timeout=1.0)
    agent.wait_for_line(log_line("Successfully submitted results for session 77"), timeout=1.0)
    agent.wait_for_line(r"^TRACE: Client::submit_results success$", timeout=1.0, stream="stderr")
    trace = DEBUG_TRACE.read_text().splitlines()
    assert re.fullmatch(r"\[\d+\] TRACE: collect\(\) started", trace[0])
    assert trace[-1].endswith("] TRACE: collect() finished")
    assert os.stat(DEBUG_TRACE).st_mode & 0o777 == 0o600
    agent.interrupt()


def test_a_refused_session_start_writes_and_uploads_nothing(config_file, daemon, server, tools):
    server.script({"method": "POST", "path": "/api/ioc/session/start", "status": 500, "body": "down"})
    agent = start_agent(config_file, daemon, server)
    agent.wait_for_line(
        log_line("Failed to collect/send telemetry: Failed to start session: 500 Internal Server Error - down",
                 "ERROR"), timeout=CYCLE_WAIT)
    agent.wait_for_line(r"^TRACE: Client::start_session error: 500 Internal Server Error - down$",
                        timeout=1.0, stream="stderr")
    assert not INVENTORY.exists()
    assert session_requests(server, "/results") == []
    assert tools["profiler"].calls() == []
    agent.interrupt()


def test_a_link_at_the_debug_trace_path_is_not_followed(config_file, daemon, server, tools):
    victim = Path("/etc/zelto/victim.txt")
    victim.parent.mkdir(parents=True, exist_ok=True)
    victim.write_text("precious\n")
    DEBUG_TRACE.symlink_to(victim)
    server.script({"method": "POST", "path": "/api/ioc/session/start", "json": {"session_id": 5}})
    server.script({"method": "POST", "path": "/api/ioc/session/5/results", "status": 200, "body": "{}"})
    agent = start_agent(config_file, daemon, server)
    agent.wait_for_line(log_line("Telemetry batch processed successfully"), timeout=CYCLE_WAIT)
    assert victim.read_text() == "precious\n"
    assert DEBUG_TRACE.is_symlink()
    # The report is still written and uploaded.
    assert INVENTORY.exists()
    agent.interrupt()
    victim.unlink()


def test_a_disabled_collector_sends_nothing(config_file, daemon, server, tools):
    server.script({"method": "POST", "path": "/api/ioc/session/start", "json": {"session_id": 5}})
    agent = start_agent(config_file, daemon, server, enabled=False, batch_interval_seconds=1)
    agent.wait_for_line(log_line("Starting telemetry collector", "INFO"), timeout=CYCLE_WAIT)
    # Three ticks of the collector's period (1 s) go by; then the stop, whose end shows that
    # the daemon has done all that it was going to do.
    time.sleep(3.0)
    agent.interrupt()
    assert session_requests(server, "") == []
    assert not INVENTORY.exists()
    assert not re.search(re.escape(f"{TARGET}: Collecting telemetry data"), agent.stdout())
