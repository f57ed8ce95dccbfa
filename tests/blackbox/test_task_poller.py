"""Remote tasks: the daemon polls the management server for this machine's tasks at once and
then every 15 seconds, and carries them out: an anomaly-scan acknowledgement, a packet-filter
block (anchor rule, pf.conf hook, pfctl) or a SIGTERM. Texts that are malformed, or that try
to smuggle more into a packet-filter rule, are refused and pfctl is not run."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from conftest import wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fake_server"))
from fake_server import FakeServer  # noqa: E402

MACHINE = "bb machine/1"
MACHINE_SEGMENT = "bb%20machine%2F1"
TASKS_PATH = "/api/agent/tasks/" + MACHINE_SEGMENT
API_KEY = "blackbox-api-key"
ANCHOR = Path("/etc/pf.anchors/zelto")
PF_CONF = Path("/etc/pf.conf")
HOOK = '\nanchor "zelto"\nload anchor "zelto" from "/etc/pf.anchors/zelto"\n'
RULE = "block drop out proto tcp to 10.0.0.5 port 443\n"
PFCTL_RECORD = Path("/tmp/fake-pfctl.calls")
START_WAIT = 30.0
NO_TASKS = {"tasks": []}

_FAKE_PFCTL = """#!/usr/bin/python3
# Fake pfctl: records its arguments and the anchor file as it is at the call.
import json, sys
try:
    with open("/etc/pf.anchors/zelto") as f:
        anchor = f.read()
except OSError:
    anchor = None
with open({record!r}, "a") as out:
    out.write(json.dumps({{"argv": sys.argv[1:], "anchor": anchor}}) + "\\n")
sys.exit({enable_exit!r} if sys.argv[1:] == ["-e"] else 0)
"""


class FakePfctl:
    def __init__(self, enable_exit=0):
        if PFCTL_RECORD.exists():
            PFCTL_RECORD.unlink()
        path = Path("/sbin/pfctl")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(_FAKE_PFCTL.format(record=str(PFCTL_RECORD), enable_exit=enable_exit))
        path.chmod(0o755)

    def calls(self):
        if not PFCTL_RECORD.exists():
            return []
        return [json.loads(line) for line in PFCTL_RECORD.read_text().splitlines() if line]


@pytest.fixture
def server():
    with FakeServer() as fake:
        fake.set_default({"status": 200, "json": NO_TASKS})
        yield fake


@pytest.fixture(autouse=True)
def clean_packet_filter():
    """Every test starts without an anchor and without pf.conf (the sandbox's /etc is private)."""
    for path in (ANCHOR, PF_CONF):
        if path.exists() or path.is_symlink():
            path.unlink()
    yield


def start_agent(config_file, daemon, server):
    config_file({"agent": {"server_url": f"http://127.0.0.1:{server.http_port}", "machine_identifier": MACHINE,
                           "api_key": API_KEY}})
    agent = daemon()
    agent.wait_for_line(r"Agent started successfully\. All modules running\.", timeout=START_WAIT)
    return agent


def script_tasks(server, texts, times=1):
    server.script({"method": "GET", "path": TASKS_PATH, "times": times,
                   "json": {"tasks": [{"task_name": t} for t in texts]}})


def task_polls(server):
    return [r for r in server.requests("http") if r["path"].startswith("/api/agent/tasks/")]


def log_line(target, message, level="(?:INFO|WARN|ERROR)"):
    """A regular expression for one whole log line of `target` with exactly `message`."""
    return rf"^\S+\s+{level} {re.escape(target)}: {re.escape(message)}$"


def lines_of(agent, target):
    prefix = re.compile(rf"^\S+\s+(?:INFO|WARN|ERROR) {re.escape(target)}: (.*)$")
    found = []
    for line in agent.stdout().splitlines():
        match = prefix.match(line)
        if match:
            found.append(match.group(1))
    return found


TASK_LINE_PREFIXES = ("Received task: ", "Running anomaly scan", "Unknown task command: ", "Refused task")


def task_lines(agent):
    """The poller's own lines about tasks, in order."""
    return [m for m in lines_of(agent, "zelto_agent") if m.startswith(TASK_LINE_PREFIXES)]


def header(record, name):
    return [v for k, v in record["headers"] if k.lower() == name.lower()]


def test_polls_at_once_then_every_15_seconds_for_this_machine_with_the_key(config_file, daemon, server):
    start_agent(config_file, daemon, server)
    first = wait_until(lambda: task_polls(server), timeout=5.0, message="the first task poll")[0]
    assert first["method"] == "GET"
    assert first["target"] == TASKS_PATH
    assert header(first, "Authorization") == [f"Bearer {API_KEY}"]
    assert header(first, "X-API-Key") == [API_KEY]

    polls = wait_until(lambda: len(task_polls(server)) >= 2 and task_polls(server), timeout=20.0,
                       message="the second task poll")
    gap = polls[1]["time"] - polls[0]["time"]
    assert 14.0 <= gap <= 16.5, gap


def test_anomaly_scan_is_only_logged(config_file, daemon, server):
    pfctl = FakePfctl()
    script_tasks(server, ["run_anomaly_scan", "run_anomaly_scan:extra", "Run_Anomaly_Scan"])
    agent = start_agent(config_file, daemon, server)
    agent.wait_for_line(log_line("zelto_agent", "Unknown task command: Run_Anomaly_Scan"), timeout=10.0)
    assert task_lines(agent) == [
        "Received task: run_anomaly_scan",
        "Running anomaly scan as requested...",
        "Received task: run_anomaly_scan:extra",
        "Running anomaly scan as requested...",
        "Received task: Run_Anomaly_Scan",
        "Unknown task command: Run_Anomaly_Scan",
    ]
    assert pfctl.calls() == []
    assert not ANCHOR.exists()


def test_isolate_network_writes_the_anchor_and_hook_and_runs_pfctl_without_duplicating(config_file, daemon,
                                                                                       server):
    pfctl = FakePfctl()
    PF_CONF.write_text('scrub-anchor "com.apple/*"\n')
    script_tasks(server, ["isolate_network:10.0.0.5:443", "isolate_network:10.0.0.5:443:tail"])
    agent = start_agent(config_file, daemon, server)
    network_lines = lambda: lines_of(agent, "zelto_agent::protection::network")  # noqa: E731
    wait_until(lambda: network_lines().count("Blocked 10.0.0.5:443 via pfctl") == 2, timeout=10.0,
               message="two blocks")

    assert ANCHOR.read_text() == RULE
    assert PF_CONF.read_text() == 'scrub-anchor "com.apple/*"\n' + HOOK
    load = {"argv": ["-a", "zelto", "-f", "/etc/pf.anchors/zelto"], "anchor": RULE}
    enable = {"argv": ["-e"], "anchor": RULE}
    assert pfctl.calls() == [load, enable, load, enable]
    assert network_lines() == [
        "Blocking network connection: 10.0.0.5:443",
        "Blocked 10.0.0.5:443 via pfctl",
    ] * 2


def test_a_second_address_is_appended_and_a_failed_enable_is_logged(config_file, daemon, server):
    pfctl = FakePfctl(enable_exit=1)
    script_tasks(server, ["isolate_network:10.0.0.5:443", "isolate_network:10.0.0.6:22"])
    agent = start_agent(config_file, daemon, server)
    agent.wait_for_line(log_line("zelto_agent::protection::network", "Blocked 10.0.0.6:22 via pfctl"), timeout=10.0)
    assert ANCHOR.read_text() == RULE + "block drop out proto tcp to 10.0.0.6 port 22\n"
    assert not PF_CONF.exists(), "a missing pf.conf is not created"
    assert len(pfctl.calls()) == 4
    assert lines_of(agent, "zelto_agent::protection::network") == [
        "Blocking network connection: 10.0.0.5:443",
        "pfctl enable failed (may already be enabled)",
        "Blocked 10.0.0.5:443 via pfctl",
        "Blocking network connection: 10.0.0.6:22",
        "pfctl enable failed (may already be enabled)",
        "Blocked 10.0.0.6:22 via pfctl",
    ]
    assert re.search(log_line("zelto_agent::protection::network", "pfctl enable failed (may already be enabled)",
                              level="ERROR"), agent.stdout(), re.M)


def test_an_anchor_that_is_a_link_is_followed_like_the_system_does(config_file, daemon, server):
    # /etc/pf.anchors is root's own directory: a link there is the administrator's choice.
    pfctl = FakePfctl()
    managed = Path("/etc/zelto-managed-anchor")
    managed.write_text("# managed\n")
    ANCHOR.parent.mkdir(parents=True, exist_ok=True)
    ANCHOR.symlink_to(managed)
    try:
        script_tasks(server, ["isolate_network:10.0.0.5:443", "run_anomaly_scan"])
        agent = start_agent(config_file, daemon, server)
        agent.wait_for_line(log_line("zelto_agent", "Running anomaly scan as requested..."), timeout=10.0)
        assert managed.read_text() == "# managed\n" + RULE
        assert ANCHOR.is_symlink()
        assert [c["argv"] for c in pfctl.calls()] == [["-a", "zelto", "-f", "/etc/pf.anchors/zelto"], ["-e"]]
    finally:
        managed.unlink()


def test_kill_process_sends_sigterm_to_the_process(config_file, daemon, server):
    # A child of the test, in the sandbox's PID namespace like the daemon.
    child = subprocess.Popen(["/usr/bin/python3", "-c", "import time\nwhile True: time.sleep(1)"])
    try:
        script_tasks(server, [f"kill_process:{child.pid}"])
        agent = start_agent(config_file, daemon, server)
        assert child.wait(timeout=10.0) == -signal.SIGTERM
        agent.wait_for_line(log_line("zelto_agent::protection::process", f"Terminating process: PID {child.pid}"))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


# The 15-second poll after the one at start-up, with room for a loaded machine.
NEXT_POLL_WAIT = 40.0


def test_a_thread_id_of_the_daemon_or_of_its_parent_is_refused_like_their_pids(config_file, daemon, server):
    # The test process is the daemon's parent; one of its threads waits here.
    parked = threading.Event()
    parent_thread = threading.Thread(target=parked.wait, args=(120,), daemon=True)
    parent_thread.start()
    try:
        agent = start_agent(config_file, daemon, server)
        own_threads = [int(t) for t in os.listdir(f"/proc/{agent.pid}/task") if int(t) != agent.pid]
        assert own_threads, "the daemon runs threads"
        tids = [own_threads[0], parent_thread.native_id]
        # The daemon's own thread first: should it be signalled, the daemon ends and the
        # parent's thread is never tried.
        script_tasks(server, [f"kill_process:{tids[0]}", f"kill_process:{tids[1]}", "run_anomaly_scan"])
        since = len(agent.stdout())
        agent.wait_for_line(log_line("zelto_agent", "Running anomaly scan as requested..."),
                            timeout=NEXT_POLL_WAIT, since=since)
        assert agent.running(), agent.output()
        process = lines_of(agent, "zelto_agent::protection::process")
        assert process == [f"Refused to terminate process: PID {tids[0]} (a thread of the agent itself)",
                           f"Refused to terminate process: PID {tids[1]} (a thread of the agent's parent)"]
        assert re.search(log_line("zelto_agent::protection::process", process[0], level="ERROR"), agent.stdout(),
                         re.M)
        assert agent.interrupt() == 0, "the daemon still stops by its own shutdown"
    finally:
        parked.set()
        parent_thread.join(timeout=10)


HOOKED_RULES = [
    # (name, pf.conf before, whether the hook lines are added)
    ("restricted_to_loopback", 'anchor "zelto" on lo0\n', True),
    ("restricted_to_inbound", 'anchor "zelto" in\n', True),
    ("tab_between_the_words", 'anchor\t"zelto"\n', False),
    ("double_space", 'anchor  "zelto"\n', False),
    ("unquoted_name", "anchor zelto\n", False),
]


@pytest.mark.parametrize("before,hooked", [c[1:] for c in HOOKED_RULES], ids=[c[0] for c in HOOKED_RULES])
def test_only_an_unrestricted_anchor_rule_counts_as_the_hook(config_file, daemon, server, before, hooked):
    FakePfctl()
    PF_CONF.write_text(before)
    script_tasks(server, ["isolate_network:10.0.0.11:443", "isolate_network:10.0.0.12:443"])
    agent = start_agent(config_file, daemon, server)
    wait_until(lambda: "Blocked 10.0.0.12:443 via pfctl" in lines_of(agent, "zelto_agent::protection::network"),
               timeout=10.0, message="both blocks")
    # A restricted rule applies the anchor only to part of the traffic: the hook lines are
    # added, once; any other spelling of the whole rule is the hook already.
    assert PF_CONF.read_text() == (before + HOOK if hooked else before)


INVALID_TASKS = [
    "isolate_network:10.0.0.5",
    "isolate_network:10.0.0.5:70000",
    "isolate_network:10.0.0.5:65536",
    "isolate_network:10.0.0.5:0",
    "isolate_network:10.0.0.5:-1",
    "isolate_network:10.0.0.5:80x",
    "isolate_network::443",
    "isolate_network:10.0.0.5\npass out all:443",
    "isolate_network:1.2.3.4 port 1 pass:80",
    "isolate_network:10.0.0.5;pass:443",
    "isolate_network:::1:443",
    "kill_process:0",
    "kill_process:-1",
    "kill_process:4294967295",
    "kill_process:abc",
]


def test_invalid_and_injected_tasks_are_refused_and_pfctl_is_not_run(config_file, daemon, server):
    pfctl = FakePfctl()
    script_tasks(server, INVALID_TASKS + ["run_anomaly_scan"])
    agent = start_agent(config_file, daemon, server)
    agent.wait_for_line(log_line("zelto_agent", "Running anomaly scan as requested..."), timeout=10.0)
    assert agent.running()

    assert pfctl.calls() == []
    assert not ANCHOR.exists()
    assert lines_of(agent, "zelto_agent::protection::network") == []
    assert lines_of(agent, "zelto_agent::protection::process") == []
    received = [m for m in task_lines(agent) if m.startswith("Received task: ")]
    # Each text is one line: line feeds arrive escaped, so no forged line can appear.
    assert received == ["Received task: " + t.replace("\n", "\\n") for t in INVALID_TASKS] + \
        ["Received task: run_anomaly_scan"]
    refused = [m for m in task_lines(agent) if m.startswith("Refused task")]
    assert len(refused) == len(INVALID_TASKS)
    assert not any(line.startswith("pass out all") for line in agent.stdout().splitlines())


def test_an_error_status_is_logged_and_polling_goes_on(config_file, daemon, server):
    server.script({"method": "GET", "path": TASKS_PATH, "times": 1, "status": 404, "body": "{}"})
    agent = start_agent(config_file, daemon, server)
    agent.wait_for_line(log_line("zelto_agent::grpc::client", "Failed to get tasks: HTTP 404 Not Found"),
                        timeout=10.0)
    assert agent.running()


def test_a_body_that_is_not_json_fails_the_poll(config_file, daemon, server):
    server.script({"method": "GET", "path": TASKS_PATH, "times": 1, "status": 200, "body": "<html>\n</html>"})
    agent = start_agent(config_file, daemon, server)
    match = agent.wait_for_line(r"^\S+\s+ERROR zelto_agent: Task poll failed: (.+)$", timeout=10.0)
    assert "\n" not in match.group(1)
    assert agent.running()
