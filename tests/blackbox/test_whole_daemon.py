"""The whole daemon with every component switched on, against a fake management server and
fake macOS tools: the start-up steps in their order with the components' own lines where they
belong, the eight long-lived tasks each showing its first line or first request, offline mode
when the server refuses gRPC (heartbeats and alerts over REST), the shutdown on SIGINT while
requests hang on a server that never answers, SIGTERM, and a disabled detection engine."""

import base64
import json
import re
import signal
import socket
import sys
import threading
import time
import urllib.request
from collections import Counter
from pathlib import Path

import pytest

from conftest import STOP_ALLOWED, STOP_MARGIN, fake_tool, install_agent, remove, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fake_server"))
from fake_server import FakeServer  # noqa: E402

AGENT_ID = "whole-agent"
MACHINE = "whole-machine"
API_KEY = "whole-api-key"
SERVER_URL = "http://127.0.0.1:50051"
# The daemon runs from a private copy, so that the alert log beside it belongs to the test.
AGENT_DIR = Path("/opt/zelto-whole")
SCRATCH = Path("/var/lib/zelto-whole")
SIGNATURES = SCRATCH / "signatures"
QUARANTINE = SCRATCH / "quarantine" / "nested"
LOG_FILE = Path("/var/log/zelto-whole/agent.log")
TOKEN_FILE = Path("/var/run/zelto/token")
INVENTORY = Path("/var/log/veldcrest-agent/inventory.json")
SERVED_ALERT_LOG = Path("/var/log/veldcrest-agent/alert.log")
ANCHOR = Path("/etc/pf.anchors/zelto")
PF_CONF = Path("/etc/pf.conf")
DEBUG_TRACE = Path("/tmp/agent_debug.txt")

SIGNATURES_PATH = "/api/v1/agent/signatures"
SYNC_PATH = f"/api/agent/intel/{AGENT_ID}/sync"
SESSION_START_PATH = "/api/ioc/session/start"
TASKS_PATH = f"/api/agent/tasks/{MACHINE}"
HEARTBEAT_PATH = "/api/agent/heartbeat"
ALERTS_PATH = "/api/ingest/alerts"
SESSION_ID = 4242

START_WAIT = 30.0
TASK_WAIT = 30.0
# A server that never answers: longer than any wait of these tests.
NEVER = 120
# The same for gRPC, shorter: the fake server's gRPC handlers are threads that the test
# process waits for when it ends.
GRPC_NEVER = 10
# How long a slow fake pfctl takes, well within pfctl's own time limit.
PFCTL_DELAY = 2.0

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
KNOWN_HASHES = [{"sha256": "A" * 64, "name": "known-one"}, {"sha256": "b" * 64, "name": "known-two"}]
PROFILER_REPORT = json.dumps({"SPApplicationsDataType": [
    {"_name": "Whole Editor", "version": "3.0", "path": "/Applications/Whole Editor.app",
     "obtained_from": "identified_developer"}]})
LAUNCHCTL_LIST = "PID\tStatus\tLabel\n42\t0\tcom.example.whole\n"

STARTED = "Agent started successfully. All modules running."
SHUTTING_DOWN = "Shutting down agent..."
STOPPED = "Agent stopped gracefully."

CORE = "zelto_agent"
GRPC = "zelto_agent::grpc::client"
POLICY = "zelto_agent::policy::engine"
PROTECTION = "zelto_agent::protection::engine"
IOC = "zelto_agent::detection::ioc"
SYNC = "zelto_agent::detection::sync"
ENGINE = "zelto_agent::detection::engine"
COLLECTOR = "zelto_agent::telemetry::collector"
WATCH = "zelto_agent::telemetry::file"
IPC = "zelto_agent::ipc::server"
AV = "zelto_agent::av::scanner"
WATCH_THREAD = "zelto-filewatch"

LINE = re.compile(r"^\S+\s+(INFO|WARN|ERROR) (\S+): (.*)$")


# ---------------------------------------------------------------------------------------
# Fixtures


@pytest.fixture(autouse=True)
def clean_state():
    """Every test starts without a token, leftovers of the last run or packet-filter files."""
    for path in (SCRATCH, LOG_FILE.parent, TOKEN_FILE.parent, INVENTORY, SERVED_ALERT_LOG, ANCHOR, DEBUG_TRACE):
        remove(path)
    PF_CONF.write_text("# packet filter of the test machine\n")
    yield
    for path in (SCRATCH, ANCHOR, PF_CONF, TOKEN_FILE.parent):
        remove(path)


@pytest.fixture
def agent_copy(agent_bin):
    target = install_agent(agent_bin, AGENT_DIR)
    remove(AGENT_DIR / "alert.log")
    return target


@pytest.fixture
def tools():
    """The four macOS tools at their real paths."""
    return {
        "pfctl": fake_tool("/sbin/pfctl"),
        "osascript": fake_tool("/usr/bin/osascript", stdout="button returned:Cancel\n"),
        "profiler": fake_tool("/usr/sbin/system_profiler", stdout=PROFILER_REPORT),
        "launchctl": fake_tool("/bin/launchctl", stdout=LAUNCHCTL_LIST),
    }


@pytest.fixture
def log_folder(tmp_path):
    folder = tmp_path / "logs"
    folder.mkdir()
    (folder / "system.log").write_text("Jan  1 00:00:00 host kernel: whole-daemon test line\n")
    return folder


def answering_server_rules(first_tasks=()):
    """A server that answers every exchange of the daemon; the first task list holds
    `first_tasks` (rules are tried in the order they were added)."""
    first_poll = [{"method": "GET", "path": TASKS_PATH, "times": 1,
                   "json": {"tasks": [{"task_name": text} for text in first_tasks]}}] if first_tasks else []
    return first_poll + [
        {"method": "GET", "path": SIGNATURES_PATH, "status": 304, "name": "signatures"},
        {"method": "GET", "path": SYNC_PATH, "json": {"indicators": []}, "name": "intel"},
        {"method": "POST", "path": SESSION_START_PATH, "json": {"session_id": SESSION_ID}, "name": "session"},
        {"method": "POST", "path": f"/api/ioc/session/{SESSION_ID}/results", "json": {}, "name": "results"},
        {"method": "POST", "path": HEARTBEAT_PATH, "json": {}, "name": "heartbeat"},
        {"method": "POST", "path": ALERTS_PATH, "json": {}, "name": "alerts"},
        {"method": "GET", "path": TASKS_PATH, "json": {"tasks": []}, "name": "tasks"},
    ]


@pytest.fixture
def server():
    """gRPC on the port the server URL names; REST on the URL without ":50051", port 80."""
    with FakeServer(grpc_port=50051, http_port=80) as fake:
        yield fake


@pytest.fixture
def rest_only_server():
    """Only REST on port 80; nothing listens on 50051, so the gRPC connection is refused."""
    with FakeServer(http_port=80) as fake:
        assert fake.grpc_port != 50051
        yield fake


def full_config(watched, log_folder, signature_path=SIGNATURES, **detection):
    """Every component on."""
    detection_settings = {"enabled": True, "signature_enabled": True, "heuristic_enabled": True,
                          "rule_enabled": True, "anomaly_enabled": True}
    detection_settings.update(detection)
    return {
        "agent": {"agent_id": AGENT_ID, "machine_identifier": MACHINE, "server_url": SERVER_URL,
                  "api_key": API_KEY, "cert_path": "", "key_path": "", "ca_path": ""},
        "telemetry": {"enabled": True, "batch_interval_seconds": 3600, "collect_processes": True,
                      "collect_files": True, "collect_network": True, "collect_services": True,
                      "collect_logs": True, "monitor_paths": [str(watched)], "log_paths": [str(log_folder)]},
        "detection": detection_settings,
        "protection": {"enabled": True, "auto_quarantine": True, "auto_terminate": True,
                       "auto_block_network": True, "quarantine_path": str(QUARANTINE)},
        "av": {"enabled": True, "heuristic_enabled": True, "signature_path": str(signature_path),
               "update_interval_seconds": 3600},
        "scanner": {"enabled": True, "max_ports_per_scan": 1000},
        "logging": {"file_path": str(LOG_FILE)},
    }


def install_signatures():
    SIGNATURES.mkdir(parents=True, exist_ok=True)
    (SIGNATURES / "signatures.json").write_text(json.dumps(KNOWN_HASHES))


def start(config_file, daemon, agent_copy, config):
    config_file(config)
    agent = daemon(binary=str(agent_copy))
    agent.wait_for_line(rf"{re.escape(CORE)}: {re.escape(STARTED)}$", timeout=START_WAIT)
    return agent


# ---------------------------------------------------------------------------------------
# Reading the output


def events(text):
    """(level, target, message) of every log line of `text`, in order."""
    out = []
    for line in text.splitlines():
        match = LINE.match(line)
        if match:
            out.append(match.groups())
    return out


def describe(found):
    return "\n".join(f"{i:3} {level:5} {target}: {message}" for i, (level, target, message) in enumerate(found))


def matches(event, level, target, message):
    return ((level is None or event[0] == level) and event[1] == target and re.fullmatch(message, event[2]))


def in_order(found, steps):
    """Each step (name, level, target, message regex) is found after the one before it;
    other lines may lie in between. Returns {name: position}."""
    positions = {}
    start_at = 0
    for name, level, target, message in steps:
        for index in range(start_at, len(found)):
            if matches(found[index], level, target, message):
                positions[name] = index
                start_at = index + 1
                break
        else:
            pytest.fail(f"step {name!r} ({target}: {message}) not found after position {start_at}:\n"
                        + describe(found))
    return positions


def first(found, level, target, message):
    for index, event in enumerate(found):
        if matches(event, level, target, message):
            return index
    return None


def count(found, target, message):
    return sum(1 for event in found if matches(event, None, target, message))


def wait_for_event(agent, level, target, message, timeout=TASK_WAIT):
    pattern = rf"^\S+\s+{level or '(?:INFO|WARN|ERROR)'} {re.escape(target)}: {message}$"
    return agent.wait_for_line(pattern, timeout=timeout)


def requests_to(server, method, path):
    return [r for r in server.requests("http") if r["method"] == method and r["path"] == path]


def wait_for_request(server, method, path, timeout=TASK_WAIT):
    return wait_until(lambda: requests_to(server, method, path), timeout=timeout,
                      message=f"{method} {path} at the server")[0]


def grpc_calls(server, method):
    return [r for r in server.requests("grpc") if r.get("method") == method]


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def day_file_lines():
    """Lines of the day file (or files, around midnight) of the configured log path."""
    names = sorted(p for p in LOG_FILE.parent.glob(LOG_FILE.name + ".*"))
    assert names, f"no day file of {LOG_FILE}"
    lines = []
    for path in names:
        lines.extend(path.read_text(errors="replace").splitlines())
    return lines


def local_api(path, token):
    request = urllib.request.Request(f"http://127.0.0.1:7823{path}", headers={"x-agent-token": token})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=10) as answer:
        return answer.status, json.loads(answer.read())


# Start-up steps run on the main thread, so their lines come in this order. The component
# lines sit between the orchestration lines of the step that builds them.
def startup_steps(connected=True, signature_dir_missing=None, quarantine_error=False,
                  token_file=TOKEN_FILE):
    steps = [
        ("config path", "INFO", CORE, re.escape(f"Loading config from: {AGENT_DIR}/config.toml")),
        ("version", "INFO", CORE, re.escape("Starting Veldcrest Agent v1.0.0")),
        ("agent id", "INFO", CORE, re.escape(f"Agent ID: {AGENT_ID}")),
        ("server url", "INFO", CORE, re.escape(f"Server URL: {SERVER_URL}")),
        ("policy engine", "INFO", POLICY, re.escape("Initializing policy engine")),
        ("client", "INFO", GRPC, re.escape(f"Initializing gRPC client for: {SERVER_URL}")),
        ("connecting", "INFO", GRPC, re.escape(f"Connecting to server: {SERVER_URL}")),
    ]
    if connected:
        steps.append(("connected", "INFO", GRPC, re.escape("gRPC connection established successfully (insecure)")))
    else:
        steps.append(("refused", "WARN", GRPC,
                      r"gRPC connection failed \(insecure\): .+\. Falling back to REST mode\."))
    steps += [
        ("client ready", "INFO", CORE, re.escape("gRPC client initialized")),
        ("initialized", "INFO", CORE,
         re.escape("Initialization successful. Zelto Agent is now starting detection engines.")),
    ]
    if signature_dir_missing:
        steps.append(("signature dir", "ERROR", "zelto_agent::detection::signature",
                      re.escape(f"CRITICAL: Signature directory/file {signature_dir_missing} is missing or "
                                "inaccessible. Agent is running without external signatures!")))
    steps += [
        ("quarantine", "ERROR", PROTECTION, r"Failed to initialize quarantine manager: .+") if quarantine_error
        else ("quarantine", "INFO", PROTECTION, re.escape("Quarantine manager initialized")),
        ("protection", "INFO", PROTECTION, re.escape("Starting protection engine")),
        ("token", "INFO", CORE, re.escape(f"Created new IPC token at {token_file}")),
        ("ipc started", "INFO", CORE, re.escape("IPC server started on 127.0.0.1:7823")),
        ("started", "INFO", CORE, re.escape(STARTED)),
    ]
    return steps


# The first line of each task, with the start-up step after which its task is spawned: the
# line cannot come before it. The detection stack's tasks are spawned after the signature
# directory check (when it logged), the local API task
# after the token, the rest after "IPC server started".
DETECTION_STACK = ("signature dir", "initialized")
def task_first_lines(detection_line=("INFO", ENGINE, re.escape("Starting detection engine")),
                     heartbeat=("INFO", GRPC, re.escape("Heartbeat sent successfully via gRPC"))):
    return {
        "signature sync task": (("INFO", SYNC, re.escape("Starting dynamic signature sync task...")),
                                DETECTION_STACK),
        "detection task": (detection_line, DETECTION_STACK),
        "telemetry task": (("INFO", COLLECTOR, re.escape("Starting telemetry collector")), DETECTION_STACK),
        "IPC server task": (("INFO", IPC, re.escape("IPC server listening on 127.0.0.1:7823")), "token"),
        "AV scanner task": (("INFO", AV, re.escape("Starting AV scanner")), "ipc started"),
        "network scanner task": (("INFO", CORE, re.escape("Starting network scanner with max ports: 1000")),
                                 "ipc started"),
        "heartbeat task": (heartbeat, "ipc started"),
    }


def check_task_lines(agent, positions, lines):
    """Waits for each task's first line and checks that it follows its spawn."""
    for name, ((level, target, message), after) in lines.items():
        wait_for_event(agent, level, target, message)
    found = events(agent.stdout())
    for name, ((level, target, message), after) in lines.items():
        if isinstance(after, tuple):
            after = next(step for step in after if step in positions)
        index = first(found, level, target, message)
        assert index is not None and index > positions[after], \
            f"{name}: first line at {index}, expected after {after!r} at {positions[after]}\n{describe(found)}"
    return found


def check_stored_list_loaded(agent, hashes):
    """The stored hash list is loaded by a task of its own, not during the start-up: its
    line comes once the detection stack is being built."""
    loaded = re.escape(f"Loaded {hashes} file hashes into memory for O(1) lookup")
    wait_for_event(agent, "INFO", IOC, loaded)
    found = events(agent.stdout())
    initialized = re.escape("Initialization successful. Zelto Agent is now starting detection engines.")
    assert first(found, "INFO", IOC, loaded) > first(found, "INFO", CORE, initialized), describe(found)


def check_single_start_up(found):
    for message in (STARTED, "IPC server started on 127.0.0.1:7823", "gRPC client initialized",
                    "Starting Veldcrest Agent v1.0.0"):
        assert count(found, CORE, re.escape(message)) == 1, describe(found)
    assert count(found, CORE, r"Starting network scanner with max ports: .*") == 1, describe(found)


# ---------------------------------------------------------------------------------------
# Start-up with the server answering


def test_every_step_in_order_and_every_task_started(config_file, daemon, agent_copy, tools, server, watched,
                                                    log_folder):
    install_signatures()
    server.script(answering_server_rules(["run_anomaly_scan", "isolate_network:10.0.0.5:443"]))
    agent = start(config_file, daemon, agent_copy, full_config(watched, log_folder))

    positions = in_order(events(agent.stdout()), startup_steps(connected=True))
    lines = task_first_lines()
    lines["remote task poller"] = (("INFO", CORE, re.escape("Received task: run_anomaly_scan")), "ipc started")
    found = check_task_lines(agent, positions, lines)
    check_single_start_up(found)
    check_stored_list_loaded(agent, 2)

    # Each server-facing task's first request.
    signatures = wait_for_request(server, "GET", SIGNATURES_PATH)
    assert header(signatures, "Authorization") == [f"Bearer {API_KEY}"]
    assert header(signatures, "If-Modified-Since"), signatures["headers"]
    wait_for_request(server, "GET", SYNC_PATH)
    session = wait_for_request(server, "POST", SESSION_START_PATH)
    assert session["json"] == {"machine_identifier": MACHINE}
    wait_for_request(server, "GET", TASKS_PATH)
    heartbeat = wait_until(lambda: grpc_calls(server, "Heartbeat"), message="a gRPC heartbeat")[0]
    assert heartbeat["request"]["agent_info"]["agent_id"] == AGENT_ID
    assert heartbeat["request"]["status"] == "online"
    # Connected: no heartbeat and no other exchange with a gRPC form goes over REST.
    assert requests_to(server, "POST", HEARTBEAT_PATH) == []

    # What the tasks did next: the AV scanner loaded the hash list, the engine synced and
    # watches the folder, the 304 reloaded the hash set, the poller ran both tasks, the
    # telemetry cycle wrote and uploaded the inventory, the local API answers.
    wait_for_event(agent, "INFO", AV, re.escape("Loaded 2 malware signatures"))
    wait_for_event(agent, "INFO", AV, re.escape('AV scanner will monitor: ["/Applications", "/tmp", "/var/tmp", ')
                   + ".*")
    wait_for_event(agent, "INFO", GRPC, re.escape("Intel synced successfully"))
    wait_for_event(agent, "INFO", WATCH, re.escape(f"Started real-time monitoring on: {watched}"))
    assert agent.threads(WATCH_THREAD) == 1
    wait_until(lambda: count(events(agent.stdout()), IOC, r"Loaded 2 file hashes into memory for O\(1\) lookup") == 2,
               message="the hash set reloaded after the 304")
    wait_for_event(agent, "INFO", "zelto_agent::protection::network", re.escape("Blocked 10.0.0.5:443 via pfctl"))
    assert [c["argv"] for c in tools["pfctl"].calls()] == [["-a", "zelto", "-f", str(ANCHOR)], ["-e"]]
    assert ANCHOR.read_text() == "block drop out proto tcp to 10.0.0.5 port 443\n"
    assert 'anchor "zelto"' in PF_CONF.read_text()
    wait_for_event(agent, "INFO", COLLECTOR, re.escape("Telemetry batch processed successfully"))
    upload = requests_to(server, "POST", f"/api/ioc/session/{SESSION_ID}/results")
    assert len(upload) == 1 and base64.b64decode(upload[0]["body_b64"]) == INVENTORY.read_bytes()
    assert tools["profiler"].calls() and tools["launchctl"].calls()
    assert QUARANTINE.is_dir()
    status, answer = local_api("/api/status", TOKEN_FILE.read_text())
    assert status == 200 and answer["status"] == "ok" and answer["threat_count"] == 0, answer

    assert agent.interrupt() == 0, agent.output()
    found = events(agent.stdout())
    # Nothing in this run went wrong.
    assert [e for e in found if e[0] == "ERROR"] == [], describe(found)
    in_order(found, [("started", "INFO", CORE, re.escape(STARTED)),
                     ("shutting down", "INFO", CORE, re.escape(SHUTTING_DOWN)),
                     ("stopped", "INFO", CORE, re.escape(STOPPED))])


# ---------------------------------------------------------------------------------------
# Failures the start-up survives


def test_failing_components_stop_neither_the_start_up_nor_the_other_tasks(config_file, daemon, agent_copy,
                                                                          tools, server, watched, log_folder,
                                                                          tmp_path):
    """The local API port is taken, the quarantine directory cannot be made, the signature
    directory is missing and /var/run/zelto is a file: each is logged and the run goes on."""
    server.script(answering_server_rules(["run_anomaly_scan"]))
    SCRATCH.mkdir(parents=True)
    (SCRATCH / "plain-file").write_text("")
    TOKEN_FILE.parent.write_text("not a directory")
    missing = SCRATCH / "no-signatures"
    config = full_config(watched, log_folder, signature_path=missing)
    config["protection"]["quarantine_path"] = str(SCRATCH / "plain-file" / "quarantine")
    with socket.create_server(("127.0.0.1", 7823)):
        agent = start(config_file, daemon, agent_copy, config)
        positions = in_order(events(agent.stdout()),
                             startup_steps(signature_dir_missing=str(missing), quarantine_error=True,
                                           token_file=tmp_path / "home0" / ".zelto" / "token"))
        lines = task_first_lines()
        lines["IPC server task"] = (("ERROR", IPC, r"IPC server error: .+"), "token")
        lines["remote task poller"] = (("INFO", CORE, re.escape("Received task: run_anomaly_scan")),
                                       "ipc started")
        check_task_lines(agent, positions, lines)
        for method, path in (("GET", SIGNATURES_PATH), ("GET", SYNC_PATH), ("POST", SESSION_START_PATH)):
            wait_for_request(server, method, path)
        wait_for_event(agent, "INFO", COLLECTOR, re.escape("Telemetry batch processed successfully"))
        assert agent.interrupt() == 0, agent.output()
    in_order(events(agent.stdout()), [("shutting down", "INFO", CORE, re.escape(SHUTTING_DOWN)),
                                      ("stopped", "INFO", CORE, re.escape(STOPPED))])


def test_an_interrupt_before_the_start_up_ends_takes_the_default_action(config_file, daemon, agent_copy, tools):
    """While the start-up waits for a server that accepts the connection and never answers,
    no handler is installed yet: SIGINT ends the process at once, without shutdown lines."""
    config_file(full_config(Path("/tmp"), Path("/tmp")))
    with socket.create_server(("127.0.0.1", 50051)):
        agent = daemon(binary=str(agent_copy))
        wait_for_event(agent, "INFO", GRPC, re.escape(f"Connecting to server: {SERVER_URL}"), timeout=START_WAIT)
        assert not agent.handles(signal.SIGINT)
        assert agent.interrupt(wait_handler=False) == -signal.SIGINT, agent.output()
    found = events(agent.stdout())
    assert count(found, CORE, re.escape("gRPC client initialized")) == 0, describe(found)
    assert count(found, CORE, re.escape(SHUTTING_DOWN)) == 0 and count(found, CORE, re.escape(STOPPED)) == 0


# ---------------------------------------------------------------------------------------
# Offline mode


def test_with_grpc_refused_every_task_runs_and_reports_over_rest(config_file, daemon, agent_copy, tools,
                                                                 rest_only_server, watched, log_folder):
    server = rest_only_server
    server.script(answering_server_rules(["run_anomaly_scan"]))
    missing = SCRATCH / "no-signatures"
    agent = start(config_file, daemon, agent_copy, full_config(watched, log_folder, signature_path=missing))

    positions = in_order(events(agent.stdout()),
                         startup_steps(connected=False, signature_dir_missing=str(missing)))
    lines = task_first_lines(heartbeat=("INFO", GRPC, re.escape("Heartbeat sent successfully")))
    lines["remote task poller"] = (("INFO", CORE, re.escape("Received task: run_anomaly_scan")), "ipc started")
    found = check_task_lines(agent, positions, lines)
    check_single_start_up(found)
    # Offline: the client logged its warning but no error, and no stderr TLS report.
    assert count(found, GRPC, r"Failed to initialize gRPC client: .*") == 0, describe(found)
    assert "=== AGENT TLS DEBUG ===" not in agent.stderr()

    heartbeat = wait_for_request(server, "POST", HEARTBEAT_PATH)
    body = heartbeat["json"]
    assert body["agent_id"] == AGENT_ID and body["machine_identifier"] == MACHINE and body["status"] == "online"
    assert header(heartbeat, "X-API-Key") == [API_KEY]
    for method, path in (("GET", SIGNATURES_PATH), ("GET", SYNC_PATH), ("POST", SESSION_START_PATH),
                         ("GET", TASKS_PATH)):
        wait_for_request(server, method, path)
    wait_for_event(agent, "WARN", AV, "Failed to load signatures: .+")

    # A detection leaves over REST: the test file in the watched folder.
    wait_for_event(agent, "INFO", WATCH, re.escape(f"Started real-time monitoring on: {watched}"))
    (watched / "eicar.com").write_bytes(EICAR)

    def eicar_alerts():
        return [r for r in requests_to(server, "POST", ALERTS_PATH)
                if any(json.loads(a.get("alert_data", "{}")) == {"signature": "eikar-standard-test",
                                                               "file_path": str(watched / "eicar.com")}
                       for a in (r.get("json") or {}).get("alerts", []))]

    alert = wait_until(eicar_alerts, timeout=TASK_WAIT, message="the detection as a REST alert")[0]
    assert header(alert, "Authorization") == [f"Bearer {API_KEY}"]
    assert alert["json"]["agent_id"] == AGENT_ID and len(alert["json"]["alerts"]) == 1
    assert alert["json"]["alerts"][0]["alert_type"] == "ioc_detection"
    wait_for_event(agent, "INFO", GRPC, re.escape("[INFO] No gRPC channel available → using HTTP REST fallback"))
    wait_for_event(agent, "INFO", GRPC, re.escape("[OK] Alert sent successfully via HTTP"))
    assert server.requests("grpc") == []

    assert agent.interrupt() == 0, agent.output()


# ---------------------------------------------------------------------------------------
# Shutdown


SLOW_TOOLS = ("/sbin/pfctl", "/usr/sbin/system_profiler", "/bin/launchctl")


def hanging_rules(case):
    """Routes that hang for the case; everything else answers."""
    rules = [{"method": "GET", "path": TASKS_PATH, "delay": NEVER, "name": "hang"}]
    if case == "every-exchange":
        rules += [
            {"method": "GET", "path": SIGNATURES_PATH, "delay": NEVER, "name": "hang"},
            {"method": "GET", "path": SYNC_PATH, "delay": NEVER, "name": "hang"},
            {"method": "POST", "path": SESSION_START_PATH, "delay": NEVER, "name": "hang"},
            {"grpc": "Heartbeat", "delay": GRPC_NEVER, "name": "hang"},
        ]
    if case == "slow-tools":
        # The server answers; the commands of the poller's block and of the inventory hang.
        rules = [{"method": "GET", "path": TASKS_PATH, "times": 1,
                  "json": {"tasks": [{"task_name": "isolate_network:10.0.0.5:443"}]}}]
    return rules


def hanging_work_seen(server, tools, case):
    """True once every hanging request or command of the case is in flight."""
    if case == "slow-tools":
        return tools["pfctl"].calls() and tools["profiler"].calls()
    if case == "file-flood" and not grpc_calls(server, "SubmitDetection"):
        return False
    wanted = [("GET", TASKS_PATH)]
    if case == "every-exchange":
        wanted += [("GET", SIGNATURES_PATH), ("GET", SYNC_PATH), ("POST", SESSION_START_PATH)]
    return (all(requests_to(server, m, p) for m, p in wanted)
            and (case != "every-exchange" or grpc_calls(server, "Heartbeat")))


def running_commands(paths):
    """Processes (of this sandbox) whose command line names one of `paths`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if any(arg.decode(errors="replace") in paths for arg in argv):
            found.append((entry.name, argv))
    return found


class FileFlood(threading.Thread):
    """Writes test files into a folder as fast as it can until stopped: file events and
    detections keep coming while the daemon shuts down."""

    def __init__(self, folder):
        super().__init__(name="file-flood", daemon=True)
        self.folder = folder
        self.stop = threading.Event()

    def run(self):
        index = 0
        while not self.stop.is_set():
            (self.folder / f"flood-{index % 500}.com").write_bytes(EICAR)
            index += 1


@pytest.mark.parametrize("case", ["tasks-route", "every-exchange", "slow-tools", "file-flood"])
def test_sigint_ends_the_run_promptly_while_requests_hang(config_file, daemon, agent_copy, tools, server,
                                                          watched, log_folder, case):
    flood = FileFlood(watched)
    # The time the poller's block may still take after the interrupt: both of its pfctl runs.
    finishing = 2 * PFCTL_DELAY if case == "slow-tools" else 0.0
    # The stop may take all its own limits (STOP_ALLOWED: the analysis of the files written
    # before it, the engine's last lines, the sender's grace, the log lines written out), then
    # the rest of the shutdown.
    bound = STOP_ALLOWED + finishing + STOP_MARGIN
    if case == "slow-tools":
        # A block that the poller has begun is finished first, each pfctl run within its own
        # time limit: here both runs take a while but end by themselves.
        tools["pfctl"] = fake_tool("/sbin/pfctl", delay=PFCTL_DELAY)
        tools["profiler"] = fake_tool("/usr/sbin/system_profiler", stdout=PROFILER_REPORT, delay=NEVER)
        tools["launchctl"] = fake_tool("/bin/launchctl", stdout=LAUNCHCTL_LIST, delay=NEVER)
    install_signatures()
    server.script(hanging_rules(case))
    server.script(answering_server_rules())
    agent = start(config_file, daemon, agent_copy, full_config(watched, log_folder))
    if case == "file-flood":
        wait_for_event(agent, "INFO", WATCH, re.escape(f"Started real-time monitoring on: {watched}"))
        flood.start()
    try:
        wait_until(lambda: hanging_work_seen(server, tools, case), timeout=TASK_WAIT,
                   message="the hanging requests or commands in flight")
        wait_for_event(agent, "INFO", AV, re.escape("Starting AV scanner"))
        agent.wait_for_handler(signal.SIGINT)

        started_at = time.monotonic()
        agent.send(signal.SIGINT)
        # A second interrupt, right behind the first, lands during the shutdown: it changes nothing.
        agent.send(signal.SIGINT)
        status = agent.wait(timeout=bound + 30.0)
        elapsed = time.monotonic() - started_at
    finally:
        flood.stop.set()
        if flood.is_alive():
            flood.join(timeout=5)
    assert status == 0, agent.output()
    assert elapsed < bound, f"the daemon took {elapsed:.1f} s to end\n{agent.output()}"

    out = agent.stdout()
    found = events(out)
    in_order(found, [("started", "INFO", CORE, re.escape(STARTED)),
                     ("shutting down", "INFO", CORE, re.escape(SHUTTING_DOWN)),
                     ("stopped", "INFO", CORE, re.escape(STOPPED))])
    assert count(found, CORE, re.escape(SHUTTING_DOWN)) == 1 and count(found, CORE, re.escape(STOPPED)) == 1

    # Every line up to the last one of the run reached the day file (lines of different
    # threads may be queued in another order than they were printed).
    stdout_lines = out.splitlines()
    stopped_at = next(i for i, line in enumerate(stdout_lines) if line.endswith(f"{CORE}: {STOPPED}"))
    missing = Counter(stdout_lines[:stopped_at + 1]) - Counter(day_file_lines())
    assert not missing, f"lines missing from the day file: {list(missing)}"
    # The commands that were cancelled with their tasks do not outlive the daemon.
    wait_until(lambda: not running_commands(SLOW_TOOLS), timeout=3.0,
               message=f"the end of the daemon's commands {running_commands(SLOW_TOOLS)}")


def test_sigterm_starts_the_shutdown_that_sigint_starts(config_file, daemon, agent_copy, tools, server, watched,
                                                        log_folder):
    """SIGTERM, as launchd, systemd and the dashboard's Stop send it, while a request hangs: the
    shutdown lines once each, exit status 0, within the stop's bound; a second SIGTERM during the
    shutdown changes nothing (test_stop_by_sigterm.py holds the rest of what the stop keeps)."""
    install_signatures()
    server.script(hanging_rules("tasks-route"))
    server.script(answering_server_rules())
    agent = start(config_file, daemon, agent_copy, full_config(watched, log_folder))
    wait_for_request(server, "GET", TASKS_PATH)
    wait_for_event(agent, "INFO", WATCH, re.escape(f"Started real-time monitoring on: {watched}"))
    agent.wait_for_handler(signal.SIGTERM)

    bound = STOP_ALLOWED + STOP_MARGIN
    started_at = time.monotonic()
    agent.send(signal.SIGTERM)
    agent.send(signal.SIGTERM)
    status = agent.wait(timeout=bound + 30.0)
    elapsed = time.monotonic() - started_at
    assert status == 0, agent.output()
    assert elapsed < bound, f"the daemon took {elapsed:.1f} s to end\n{agent.output()}"
    found = events(agent.stdout())
    in_order(found, [("started", "INFO", CORE, re.escape(STARTED)),
                     ("shutting down", "INFO", CORE, re.escape(SHUTTING_DOWN)),
                     ("stopped", "INFO", CORE, re.escape(STOPPED))])
    assert count(found, CORE, re.escape(SHUTTING_DOWN)) == 1 and count(found, CORE, re.escape(STOPPED)) == 1


# ---------------------------------------------------------------------------------------
# Detection engine switched off


def test_a_disabled_detection_engine_still_gets_every_component_and_task(config_file, daemon, agent_copy, tools,
                                                                        server, watched, log_folder):
    install_signatures()
    server.script(answering_server_rules(["run_anomaly_scan"]))
    agent = start(config_file, daemon, agent_copy, full_config(watched, log_folder, enabled=False))

    positions = in_order(events(agent.stdout()), startup_steps(connected=True))
    lines = task_first_lines(detection_line=("INFO", ENGINE, re.escape("Detection engine is disabled")))
    lines["remote task poller"] = (("INFO", CORE, re.escape("Received task: run_anomaly_scan")), "ipc started")
    check_task_lines(agent, positions, lines)
    check_stored_list_loaded(agent, 2)
    for method, path in (("GET", SIGNATURES_PATH), ("POST", SESSION_START_PATH), ("GET", TASKS_PATH)):
        wait_for_request(server, method, path)
    wait_until(lambda: grpc_calls(server, "Heartbeat"), message="a gRPC heartbeat")
    # The collector still scans through the disabled engine.
    wait_for_event(agent, "INFO", COLLECTOR, re.escape("Telemetry batch processed successfully"))

    # The detection task ended at once: no intel sync, no watch, no cycle.
    (watched / "eicar.com").write_bytes(EICAR)
    assert agent.threads(WATCH_THREAD) == 0
    # The stop analyses every file written before it and lets the exchange under way finish:
    # once the daemon has ended, whatever the file could have caused has happened.
    assert agent.interrupt() == 0, agent.output()
    found = events(agent.stdout())
    assert [m for _, t, m in found if t == ENGINE] == ["Detection engine is disabled"], describe(found)
    assert [m for _, t, m in found if t == WATCH] == []
    assert requests_to(server, "GET", SYNC_PATH) == []
    assert grpc_calls(server, "SubmitDetection") == []
    in_order(found, [("shutting down", "INFO", CORE, re.escape(SHUTTING_DOWN)),
                     ("stopped", "INFO", CORE, re.escape(STOPPED))])
