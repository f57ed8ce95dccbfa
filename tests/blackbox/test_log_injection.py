"""Outside text cannot forge log lines: a server body that holds a line feed and a whole fake
log line, or a file name that does, shows up escaped inside the one line that carries it, on
standard output, on standard error, in the agent log's day file and in the debug trace; a file
name with line separators, C1 or bidirectional controls reaches the served alert log, the
day file and the local API's answers as escapes."""

import hashlib
import json
import re
import urllib.request
from pathlib import Path

import pytest

from conftest import install_agent, remove, wait_until


START_WAIT = 30.0
EVENT_WAIT = 60.0
AGENT_ID = "loginj-agent"
MACHINE = "loginj-machine"
# The daemon runs from a private copy, so that the alert log beside it belongs to the test.
AGENT_DIR = Path("/opt/zelto-log-injection")
LOG_FILE = Path("/var/log/zelto-log-injection/agent.log")
SIGNATURES = Path("/var/lib/zelto-log-injection/signatures")
DEBUG_TRACE = Path("/tmp/agent_debug.txt")
SERVED_ALERT_LOG = Path("/var/log/veldcrest-agent/alert.log")

FORGED_START = "2099-01-01T00:00:00.000000Z"
FORGED = f"{FORGED_START}  INFO zelto_agent::grpc::client: [OK] FORGED LINE"
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

COLLECTOR = "zelto_agent::telemetry::collector"
AV = "zelto_agent::av::scanner"
WATCH = "zelto_agent::telemetry::file"


@pytest.fixture(autouse=True)
def clean_state():
    for path in (LOG_FILE.parent, SIGNATURES.parent, DEBUG_TRACE, SERVED_ALERT_LOG):
        remove(path)
    yield
    remove(SIGNATURES.parent)


@pytest.fixture
def agent_copy(agent_bin):
    target = install_agent(agent_bin, AGENT_DIR)
    remove(AGENT_DIR / "alert.log")
    return target


def config(**sections):
    base = {
        "agent": {"agent_id": AGENT_ID, "machine_identifier": MACHINE, "server_url": "http://127.0.0.1:50051"},
        "telemetry": {"enabled": False},
        "detection": {"enabled": False},
        "av": {"enabled": False},
        "logging": {"file_path": str(LOG_FILE)},
    }
    base.update(sections)
    return base


def start(config_file, daemon, agent_copy, settings, env=None):
    config_file(settings)
    agent = daemon(binary=str(agent_copy), env=env)
    agent.wait_for_line(r"Agent started successfully\. All modules running\.$", timeout=START_WAIT)
    return agent


def day_file_lines():
    lines = []
    for path in sorted(LOG_FILE.parent.glob(LOG_FILE.name + ".*")):
        lines.extend(path.read_text(errors="replace").splitlines())
    return lines


def text_lines(path):
    return path.read_text(errors="replace").splitlines() if path.exists() else []


def assert_no_forged_line(agent):
    """No output of the daemon holds a line that begins like the forged one."""
    outputs = {"stdout": agent.stdout().splitlines(), "stderr": agent.stderr().splitlines(),
               "day file": day_file_lines(), "debug trace": text_lines(DEBUG_TRACE)}
    for name, lines in outputs.items():
        forged = [line for line in lines if line.startswith(FORGED_START)]
        assert forged == [], f"forged lines in the {name}: {forged}\n{agent.output()}"


# ---------------------------------------------------------------------------------------
# Server bodies


SESSION_ID = 31


@pytest.mark.parametrize("refused", ["session-start", "results-upload"])
def test_a_refused_session_request_cannot_forge_a_line(config_file, daemon, agent_copy, server, refused):
    body = f"refused\n{FORGED}"
    if refused == "session-start":
        server.script({"method": "POST", "path": "/api/ioc/session/start", "status": 500, "body": body})
        message = f"Failed to start IOC session: Failed to start session: 500 Internal Server Error - refused\\n{FORGED}"
        trace = f"TRACE: Session start failed: Failed to start session: 500 Internal Server Error - refused\\n{FORGED}"
    else:
        server.script({"method": "POST", "path": "/api/ioc/session/start", "json": {"session_id": SESSION_ID}})
        server.script({"method": "POST", "path": f"/api/ioc/session/{SESSION_ID}/results", "status": 400,
                       "body": body})
        message = f"Failed to submit results: Failed to submit results: 400 Bad Request - refused\\n{FORGED}"
        trace = f"TRACE: Submission failed: Failed to submit results: 400 Bad Request - refused\\n{FORGED}"
    telemetry = {"enabled": True, "batch_interval_seconds": 3600, "collect_processes": False,
                 "collect_network": False, "collect_services": False, "collect_files": False,
                 "collect_logs": False}
    agent = start(config_file, daemon, agent_copy, config(telemetry=telemetry))

    agent.wait_for_line(rf"^\S+\s+ERROR {re.escape(COLLECTOR)}: {re.escape(message)}$", timeout=EVENT_WAIT)
    wait_until(lambda: any(line.endswith(f"] {trace}") for line in text_lines(DEBUG_TRACE)), timeout=10,
               message="the escaped body in the debug trace")
    wait_until(lambda: any(line.endswith(f"{COLLECTOR}: {message}") for line in day_file_lines()), timeout=10,
               message="the escaped body in the day file")
    agent.interrupt()
    assert_no_forged_line(agent)


# ---------------------------------------------------------------------------------------
# File names


def test_a_file_name_with_a_line_break_cannot_forge_a_line(config_file, daemon, agent_copy, server, tmp_path):
    name = f"invoice\n{FORGED}"
    # The antivirus scanner walks $HOME/Downloads in its first pass: the file is there before
    # the start.
    home = tmp_path / "home"
    scanned = home / "Downloads"
    scanned.mkdir(parents=True)
    planted = scanned / name
    planted.write_bytes(EICAR)
    SIGNATURES.mkdir(parents=True)
    (SIGNATURES / "signatures.json").write_text(json.dumps([{"sha256": hashlib.sha256(EICAR).hexdigest()}]))
    watched = tmp_path / "watched"
    watched.mkdir()

    settings = config(
        telemetry={"enabled": False, "collect_files": True, "monitor_paths": [str(watched)]},
        detection={"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
        av={"enabled": True, "heuristic_enabled": True, "signature_path": str(SIGNATURES),
            "update_interval_seconds": 3600})
    agent = start(config_file, daemon, agent_copy, settings, env={"HOME": str(home)})

    escaped = str(planted).replace("\n", "\\n")
    agent.wait_for_line(rf"^\S+\s+INFO {re.escape(AV)}: {re.escape(f'AV DETECTION: {escaped} (signature) - 0.95')}$",
                        timeout=EVENT_WAIT)

    # The file watch and the detection engine see the same kind of name.
    agent.wait_for_line(rf"^\S+\s+INFO {re.escape(WATCH)}: {re.escape(f'Started real-time monitoring on: {watched}')}$",
                        timeout=START_WAIT)
    dropped = watched / name
    dropped.write_bytes(EICAR)

    def served_paths():
        paths = []
        for line in text_lines(SERVED_ALERT_LOG):
            if line.strip():
                entry = json.loads(line)
                paths.append(json.loads(entry["alert_data"]).get("matched_value") if "alert_data" in entry else None)
        return paths

    wait_until(lambda: str(dropped) in served_paths(), timeout=EVENT_WAIT,
               message="the indicator detection of the watched file in the served alert log")
    agent.wait_for_line(re.escape(json.dumps(str(dropped))), timeout=10)
    wait_until(lambda: any("AV DETECTION: " + escaped in line for line in day_file_lines()), timeout=10,
               message="the AV detection line in the day file")
    agent.interrupt()
    assert_no_forged_line(agent)


# ---------------------------------------------------------------------------------------
# Characters that end lines or reorder text for some readers

# C1 "next line", the line and paragraph separators, and bidirectional controls.
STEERING = "\u0085\u2028\u2029\u202e\u2066\u200f\u061c"
TOKEN_FILE = Path("/var/run/zelto/token")
SERVED_LOG = Path("/var/log/veldcrest-agent/agent.log")


def api_body(path):
    """The raw body of one local API answer."""
    token = wait_until(lambda: TOKEN_FILE.exists() and TOKEN_FILE.read_text().strip(), message="the API token")
    request = urllib.request.Request(f"http://127.0.0.1:7823{path}", headers={"x-agent-token": token})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=10) as answer:
        return answer.read()


def raw_steering(data):
    """The characters of STEERING found raw (UTF-8) in `data`."""
    return [c for c in STEERING if c.encode() in data]


def test_a_file_name_with_line_separators_is_served_as_escapes(config_file, daemon, agent_copy, server, tmp_path):
    watched = tmp_path / "watched"
    watched.mkdir()
    # /api/logs serves the day files of the default log path.
    for old in SERVED_LOG.parent.glob(SERVED_LOG.name + ".*"):
        old.unlink()
    settings = config(telemetry={"enabled": False, "collect_files": True, "monitor_paths": [str(watched)]},
                      detection={"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
                      logging={"file_path": str(SERVED_LOG)})
    agent = start(config_file, daemon, agent_copy, settings)
    agent.wait_for_line(rf"{re.escape(f'Started real-time monitoring on: {watched}')}$", timeout=START_WAIT)
    dropped = watched / f"invoice{STEERING}\u2028{FORGED}"
    dropped.write_bytes(EICAR)

    def served():
        data = SERVED_ALERT_LOG.read_bytes() if SERVED_ALERT_LOG.exists() else b""
        lines = [json.loads(line) for line in data.split(b"\n") if line.strip()]
        return data if any(json.loads(a["alert_data"]).get("matched_value") == str(dropped) for a in lines) else None

    data = wait_until(served, timeout=EVENT_WAIT, message="the detection in the served alert log")
    assert raw_steering(data) == [], data
    for line in data.split(b"\n"):
        assert line == b"" or json.loads(line)["title"].startswith("Threat Detected: ")

    alerts = api_body("/api/alerts")
    assert raw_steering(alerts) == [], alerts
    assert str(dropped) in [json.loads(a["alert_data"]).get("matched_value") for a in json.loads(alerts)["alerts"]]
    escaped = "invoice" + "".join(f"\\u{ord(c):04x}" for c in STEERING)

    def logs_with_the_name():
        body = api_body("/api/logs")
        return body if any(escaped in line for line in json.loads(body)["logs"]) else None

    logs = wait_until(logs_with_the_name, timeout=10, message="the detection's lines in /api/logs")
    assert raw_steering(logs) == [], logs
    for day_file in SERVED_LOG.parent.glob(SERVED_LOG.name + ".*"):
        assert raw_steering(day_file.read_bytes()) == [], "the day file holds them escaped as well"
    agent.interrupt()


def test_the_rest_fallbacks_payload_line_writes_line_separators_as_escapes(config_file, daemon, agent_copy, server,
                                                                           tmp_path):
    # gRPC refuses the detection, so it goes out as a REST alert whose payload is logged.
    server.script({"grpc": "SubmitDetection", "code": "UNAVAILABLE", "message": "down"})
    server.script({"method": "POST", "path": "/api/ingest/alerts", "json": {}})
    watched = tmp_path / "watched"
    watched.mkdir()
    settings = config(telemetry={"enabled": False, "collect_files": True, "monitor_paths": [str(watched)]},
                      detection={"enabled": True, "signature_enabled": True, "heuristic_enabled": True})
    agent = start(config_file, daemon, agent_copy, settings)
    agent.wait_for_line(rf"{re.escape(f'Started real-time monitoring on: {watched}')}$", timeout=START_WAIT)
    dropped = watched / f"report{STEERING}\u200e{FORGED}.com"
    dropped.write_bytes(EICAR)

    def payloads():
        out = agent.stdout_path.read_bytes()
        return out if out.count(b"[OK] Alert sent successfully via HTTP") >= 2 else None

    out = wait_until(payloads, timeout=EVENT_WAIT, message="both detections sent over REST")
    assert b"[OUTGOING] send_alert payload: " in out
    escaped = "report" + "".join(f"\\u{ord(c):04x}" for c in STEERING) + "\\u200e"
    assert escaped.encode() in out, "the payload shows the name with its escapes"
    for data, where in ((out, "standard output"), *((p.read_bytes(), p.name) for p in
                                                     LOG_FILE.parent.glob(LOG_FILE.name + ".*"))):
        assert raw_steering(data) == [], where
        assert "\u200e".encode() not in data, where
        assert not any(line.startswith(FORGED_START.encode()) for line in data.split(b"\n")), where
    sent = [r for r in server.requests("http") if r["path"] == "/api/ingest/alerts"]
    assert any(str(dropped) in r["body_text"] for r in sent), "the server gets the name itself"
    agent.interrupt()
