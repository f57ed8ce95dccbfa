"""Heartbeats: the daemon tells the management server at start that it is alive, over gRPC
when the server answers there, and with a REST POST when the server refuses the gRPC call
or does not speak gRPC at all."""

import json
import os
import re
import sys
from pathlib import Path

from conftest import wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fake_server"))
from fake_server import FakeServer  # noqa: E402

# The REST URL drops ":50051" from the server URL: REST goes to port 80.
SERVER_URL = "http://127.0.0.1:50051"
GRPC_PORT = 50051
HTTP_PORT = 80
AGENT_ID = "bb-heartbeat-agent"
MACHINE = "bb-heartbeat-machine"
API_KEY = "bb-heartbeat-key"
HEARTBEAT_PATH = "/api/agent/heartbeat"
TARGET = "zelto_agent::grpc::client"
START_WAIT = 30.0
RFC3339 = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")


def os_version():
    """What the daemon reports as the product version: VERSION_ID of os-release."""
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        try:
            text = Path(path).read_text()
        except OSError:
            continue
        for line in text.splitlines():
            if line.startswith("VERSION_ID="):
                return line.split("=", 1)[1].strip().strip('"').strip("'")
        return ""
    return ""


def log_line(message, level, target=TARGET):
    return rf"^\S+\s+{level} {re.escape(target)}: {re.escape(message)}$"


def start_agent(config_file, daemon):
    config_file({"agent": {"server_url": SERVER_URL, "agent_id": AGENT_ID, "machine_identifier": MACHINE,
                           "api_key": API_KEY}})
    return daemon()


def heartbeat_posts(server):
    return [r for r in server.requests("http") if r["path"] == HEARTBEAT_PATH]


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def test_first_heartbeat_goes_over_grpc_at_start(config_file, daemon):
    with FakeServer(grpc_port=GRPC_PORT, http_port=HTTP_PORT) as server:
        agent = start_agent(config_file, daemon)
        calls = server.wait_for(1, kind="grpc", timeout=START_WAIT)
        heartbeats = [c for c in calls if c["method"] == "Heartbeat"]
        assert heartbeats, calls
        call = heartbeats[0]
        info = call["request"]["agent_info"]
        assert info["agent_id"] == AGENT_ID
        assert info["machine_identifier"] == MACHINE
        assert info["agent_version"] == "0.1.0"
        assert info["os_type"] == "macos"
        assert info.get("os_version", "") == os_version()
        assert info.get("hostname", "") == os.uname().nodename
        assert call["request"]["status"] == "online"
        metadata = [(k, v) for k, v in call["metadata"] if k in ("x-api-key", "x-machine-id")]
        assert metadata == [("x-api-key", API_KEY), ("x-machine-id", MACHINE)]
        assert call["deadline_seconds"] is None

        agent.wait_for_line(log_line("Heartbeat sent successfully via gRPC", "INFO"), timeout=10.0)
        assert heartbeat_posts(server) == [], "no REST heartbeat after a gRPC answer"
        assert agent.interrupt() == 0


def check_rest_heartbeat(post):
    assert post["method"] == "POST"
    assert header(post, "Content-Type") == ["application/json"]
    assert header(post, "Authorization") == [f"Bearer {API_KEY}"]
    assert header(post, "X-API-Key") == [API_KEY]
    assert post["body_text"].startswith(
        '{"agent_id":"%s","agent_version":"0.1.0","last_heartbeat":"' % AGENT_ID), post["body_text"]
    body = post["json"]
    assert RFC3339.fullmatch(body.pop("last_heartbeat"))
    assert body == {
        "agent_id": AGENT_ID,
        "agent_version": "0.1.0",
        "machine_identifier": MACHINE,
        "os_info": {"architecture": "x86_64", "hostname": os.uname().nodename, "os_type": "macos",
                    "os_version": os_version()},
        "status": "online",
    }
    # Compact, keys in sorted order.
    assert post["body_text"] == json.dumps(json.loads(post["body_text"]), separators=(",", ":"), sort_keys=True,
                                           ensure_ascii=False)


def test_heartbeat_falls_back_to_rest_when_the_server_refuses_grpc(config_file, daemon):
    with FakeServer(grpc_port=GRPC_PORT, http_port=HTTP_PORT) as server:
        server.script({"grpc": "Heartbeat", "code": "UNAVAILABLE", "message": "maintenance"})
        server.script({"method": "POST", "path": HEARTBEAT_PATH, "status": 200, "json": {}})
        agent = start_agent(config_file, daemon)
        posts = wait_until(lambda: heartbeat_posts(server), timeout=START_WAIT, message="the REST heartbeat")
        check_rest_heartbeat(posts[0])
        agent.wait_for_line(log_line('Heartbeat via gRPC failed: status: UNAVAILABLE, message: "maintenance". '
                                     "Falling back to REST.", "WARN"), timeout=10.0)
        agent.wait_for_line(log_line("Heartbeat sent successfully", "INFO"), timeout=10.0)
        assert [c["method"] for c in server.requests("grpc")] == ["Heartbeat"]
        assert agent.interrupt() == 0


def test_heartbeat_goes_over_rest_when_the_server_has_no_grpc(config_file, daemon):
    # Nothing listens on the gRPC port: the daemon runs offline, on REST alone.
    with FakeServer(grpc_port=0, http_port=HTTP_PORT) as server:
        server.script({"method": "POST", "path": HEARTBEAT_PATH, "status": 503})
        agent = start_agent(config_file, daemon)
        posts = wait_until(lambda: heartbeat_posts(server), timeout=START_WAIT, message="the REST heartbeat")
        check_rest_heartbeat(posts[0])
        agent.wait_for_line(log_line("Heartbeat failed: HTTP 503 Service Unavailable", "WARN"), timeout=10.0)
        assert server.requests("grpc") == []
        out = agent.stdout()
        assert "Heartbeat via gRPC failed" not in out
        assert not re.search(r"ERROR zelto_agent: Heartbeat failed", out), "a REST answer is a success"
        assert agent.interrupt() == 0
