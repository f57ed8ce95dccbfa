"""Faults of the response actions and of the daemon's own files, seen from outside: a pfctl that
fails is heard in the daemon's output, a pf.conf and an anchor that are links are followed, an
interrupt while a task list runs lets the list finish, the alert log beside the executable
follows a link and reports a failed append once, a FIFO at a configuration candidate does not
hang the start, a name planted at the day file of the agent log is not written to, and a full
disk leaves every later served alert a whole JSON line."""

import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import fake_tool, fill, install_agent, remove, wait_until, write_config

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fake_server"))
from fake_server import FakeServer  # noqa: E402

START_WAIT = 30.0
DETECTION_WAIT = 30.0
NETWORK = "zelto_agent::protection::network"
MACHINE = "response-machine"
TASKS_PATH = "/api/agent/tasks/" + MACHINE
ANCHOR = Path("/etc/pf.anchors/zelto")
PF_CONF = Path("/etc/pf.conf")
MANAGED = Path("/etc/pf.managed")
HOOK = '\nanchor "zelto"\nload anchor "zelto" from "/etc/pf.anchors/zelto"\n'
RULE = "block drop out proto tcp to 10.0.0.5 port 443\n"
LOAD_ARGV = ["-a", "zelto", "-f", "/etc/pf.anchors/zelto"]
SYNTAX_ERROR = "pfctl: Syntax error in config file: pf rules not loaded"
AGENT_DIR = Path("/opt/zelto-response-blackbox")
SERVED_DIR = Path("/var/log/veldcrest-agent")
SERVED_ALERT_LOG = SERVED_DIR / "alert.log"
OWN_LOG = "/var/log/zelto-response/agent.log"
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
STARTED = r"Agent started successfully\. All modules running\."


def log_line(target, message, level=r"(?:INFO|WARN|ERROR)"):
    return rf"^\S+\s+{level} {re.escape(target)}: {re.escape(message)}$"


# ---------------------------------------------------------------------------------------
# Response actions


@pytest.fixture
def task_server():
    with FakeServer() as fake:
        fake.set_default({"status": 200, "json": {"tasks": []}})
        yield fake


@pytest.fixture(autouse=True)
def clean_packet_filter():
    """No anchor, pf.conf or managed tree from an earlier test (the sandbox's /etc is private)."""
    for path in (ANCHOR, PF_CONF, MANAGED):
        remove(path)
    yield
    for path in (ANCHOR, PF_CONF, MANAGED):
        remove(path)


def start_polling_agent(config_file, daemon, server, texts):
    server.script({"method": "GET", "path": TASKS_PATH, "times": 1,
                   "json": {"tasks": [{"task_name": t} for t in texts]}})
    config_file({"agent": {"server_url": f"http://127.0.0.1:{server.http_port}", "machine_identifier": MACHINE}})
    agent = daemon()
    agent.wait_for_line(STARTED, timeout=START_WAIT)
    return agent


def sleeper():
    """A child of the test that waits to be signalled (in the sandbox's PID namespace, like the daemon)."""
    return subprocess.Popen(["/usr/bin/python3", "-c", "import time\nwhile True: time.sleep(1)"])


def test_a_failing_pfctl_is_heard_in_the_daemon_output(config_file, daemon, task_server):
    pfctl = fake_tool("/sbin/pfctl", stderr=SYNTAX_ERROR + "\n", exit_code=1)
    agent = start_polling_agent(config_file, daemon, task_server, ["isolate_network:10.0.0.5:443"])
    agent.wait_for_line(log_line(NETWORK, "[pfctl] " + SYNTAX_ERROR, level="WARN"), timeout=15.0)
    agent.wait_for_line(log_line(NETWORK, "Blocking 10.0.0.5:443 failed: pfctl load failed (exit status 1)",
                                 level="ERROR"))
    assert [c["argv"] for c in pfctl.calls()] == [LOAD_ARGV], "a failed load is not followed by the enable"
    assert "Blocked 10.0.0.5:443 via pfctl" not in agent.stdout()


def test_pf_conf_and_the_anchor_as_links_are_followed(config_file, daemon, task_server):
    pfctl = fake_tool("/sbin/pfctl")
    MANAGED.mkdir(parents=True)
    (MANAGED / "pf.conf").write_text('scrub-anchor "com.apple/*"\n')
    PF_CONF.symlink_to(MANAGED / "pf.conf")
    ANCHOR.parent.mkdir(parents=True, exist_ok=True)
    ANCHOR.symlink_to(MANAGED / "zelto")  # its target is made through the link
    agent = start_polling_agent(config_file, daemon, task_server, ["isolate_network:10.0.0.5:443"])
    agent.wait_for_line(log_line(NETWORK, "Blocked 10.0.0.5:443 via pfctl"), timeout=15.0)

    assert PF_CONF.is_symlink() and ANCHOR.is_symlink()
    assert (MANAGED / "pf.conf").read_text() == 'scrub-anchor "com.apple/*"\n' + HOOK
    assert (MANAGED / "zelto").read_text() == RULE
    assert [c["argv"] for c in pfctl.calls()] == [LOAD_ARGV, ["-e"]]


def test_a_pf_conf_whose_hook_is_only_in_a_comment_gets_the_hook_lines(config_file, daemon, task_server):
    pfctl = fake_tool("/sbin/pfctl")
    commented = '# anchor "zelto"\npass out all # anchor "zelto"\n'
    PF_CONF.write_text(commented)
    agent = start_polling_agent(config_file, daemon, task_server, ["isolate_network:10.0.0.11:443"])
    agent.wait_for_line(log_line(NETWORK, "Blocked 10.0.0.11:443 via pfctl"), timeout=15.0)
    assert PF_CONF.read_text() == commented + HOOK
    assert [c["argv"] for c in pfctl.calls()] == [LOAD_ARGV, ["-e"]]


def test_kill_tasks_for_init_the_agent_and_its_parent_are_refused_and_a_failed_kill_says_why(
        config_file, daemon, task_server):
    missing = sleeper()
    missing.kill()
    missing.wait()  # its id now names no process
    bystander = sleeper()
    try:
        config_file({"agent": {"server_url": f"http://127.0.0.1:{task_server.http_port}",
                               "machine_identifier": MACHINE}})
        agent = daemon()
        agent.wait_for_line(STARTED, timeout=START_WAIT)
        parent = int(Path(f"/proc/{agent.pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
        texts = ["kill_process:1", f"kill_process:{agent.pid}", f"kill_process:{parent}",
                 f"kill_process:{missing.pid}", f"kill_process:{bystander.pid}"]
        task_server.script({"method": "GET", "path": TASKS_PATH, "times": 1,
                            "json": {"tasks": [{"task_name": t} for t in texts]}})
        # The list is taken at the next poll; the last task shows that it was handled to its end.
        assert bystander.wait(timeout=30.0) == -signal.SIGTERM, agent.output()
        process = "zelto_agent::protection::process"
        for pid, reason in ((1, "PID 1 or lower"), (agent.pid, "the agent itself"), (parent, "the agent's parent")):
            agent.wait_for_line(log_line(process, f"Refused to terminate process: PID {pid} ({reason})",
                                         level="ERROR"), timeout=5.0)
            assert f"Terminating process: PID {pid}\n" not in agent.stdout()
        agent.wait_for_line(log_line(process, f"Failed to terminate process: PID {missing.pid}: No such process",
                                     level="ERROR"), timeout=5.0)
        assert agent.running(), agent.output()
        assert Path(f"/proc/{parent}").exists()
        assert agent.interrupt() == 0
        assert "Shutting down agent..." in agent.stdout()
    finally:
        if bystander.poll() is None:
            bystander.kill()
            bystander.wait()


def test_an_interrupt_while_a_task_list_runs_lets_the_list_finish(config_file, daemon, task_server):
    pfctl = fake_tool("/sbin/pfctl", delay=3.0)
    first, last = sleeper(), sleeper()
    try:
        agent = start_polling_agent(config_file, daemon, task_server,
                                    [f"kill_process:{first.pid}", "isolate_network:10.0.0.5:443",
                                     f"kill_process:{last.pid}"])
        assert first.wait(timeout=15.0) == -signal.SIGTERM
        pfctl.wait_for_calls(1, timeout=15.0)  # the loading run has started and sleeps
        agent.send(signal.SIGINT)
        # The list goes on: the load ends, the enable runs, the last process is signalled.
        assert last.wait(timeout=30.0) == -signal.SIGTERM, agent.output()
        assert agent.wait(timeout=30.0) == 0
        assert [c["argv"] for c in pfctl.calls()] == [LOAD_ARGV, ["-e"]]
        out = agent.stdout()
        assert re.search(log_line(NETWORK, "Blocked 10.0.0.5:443 via pfctl"), out, re.M), agent.output()
        assert re.search(log_line("zelto_agent::protection::process", f"Terminating process: PID {last.pid}"),
                         out, re.M)
        assert out.index("Shutting down agent...") < out.index(f"Terminating process: PID {last.pid}")
    finally:
        for child in (first, last):
            if child.poll() is None:
                child.kill()
                child.wait()


# ---------------------------------------------------------------------------------------
# Alert logs


@pytest.fixture
def detection_server():
    # gRPC on the port the server URL names; REST (intel sync) on the URL without ":50051".
    with FakeServer(grpc_port=50051, http_port=80) as fake:
        fake.set_default({"status": 200, "body": "{}"})
        yield fake


@pytest.fixture
def agent_copy(agent_bin):
    """The daemon runs from a private copy, so that the alert log beside it belongs to the test."""
    remove(AGENT_DIR)
    target = install_agent(agent_bin, AGENT_DIR)
    remove(SERVED_ALERT_LOG)
    yield target
    remove(AGENT_DIR)


def start_detecting_agent(config_file, daemon, agent_copy, watched):
    config_file({"agent": {"server_url": "http://127.0.0.1:50051"},
                 "telemetry": {"collect_files": True, "monitor_paths": [str(watched)]},
                 "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
                 "logging": {"file_path": OWN_LOG}})
    agent = daemon(binary=str(agent_copy))
    agent.wait_for_line(STARTED, timeout=START_WAIT)
    agent.wait_for_line(rf"Started real-time monitoring on: {re.escape(str(watched))}$", timeout=START_WAIT)
    return agent


def detected_paths(server):
    """The file paths of the indicator detections that the server received."""
    found = []
    for record in server.requests("grpc"):
        if record.get("method") == "SubmitDetection":
            found.append((record.get("request") or {}).get("metadata", {}).get("matched_value"))
    return found


def plant_eicar(server, watched, name):
    """Writes the test file and waits until the server has its indicator detection."""
    target = watched / name
    target.write_bytes(EICAR)
    wait_until(lambda: str(target) in detected_paths(server), timeout=DETECTION_WAIT,
               message=f"the detection of {target}")
    return target


def entry_maps(text):
    """The maps of the "[time] DETECTION: {...}" entries of an alert log beside the executable."""
    maps = []
    for match in re.finditer(r"^\[[^\]\n]+\] DETECTION: (\{\}|\{\n.*?\n\})$", text, re.M | re.S):
        maps.append(json.loads(match.group(1)))
    return maps


def test_the_alert_log_beside_the_executable_follows_a_link(config_file, daemon, agent_copy, detection_server,
                                                             tmp_path):
    kept = AGENT_DIR / "kept"
    kept.mkdir()
    (AGENT_DIR / "alert.log").symlink_to(kept / "alert.log")
    watched = tmp_path / "watched"
    watched.mkdir()
    agent = start_detecting_agent(config_file, daemon, agent_copy, watched)
    target = plant_eicar(detection_server, watched, "eicar.com")

    def reached():
        text = (kept / "alert.log").read_text() if (kept / "alert.log").exists() else ""
        return any(m.get("matched_value") == str(target) for m in entry_maps(text))

    wait_until(reached, timeout=10.0, message="the entry in the link's target")
    assert (AGENT_DIR / "alert.log").is_symlink()
    assert "Could not append detections" not in agent.stdout()


def test_a_failed_append_beside_the_executable_is_logged_once(config_file, daemon, agent_copy, detection_server,
                                                              tmp_path):
    (AGENT_DIR / "alert.log").mkdir()  # cannot be opened as a file
    watched = tmp_path / "watched"
    watched.mkdir()
    agent = start_detecting_agent(config_file, daemon, agent_copy, watched)
    plant_eicar(detection_server, watched, "one.com")
    plant_eicar(detection_server, watched, "two.com")
    message = f"Could not append detections to the alert log {AGENT_DIR / 'alert.log'}: cannot open "
    agent.wait_for_line(re.escape(message) + r".*Is a directory$", timeout=10.0)
    assert agent.stdout().count(message) == 1, agent.output()


def served_lines():
    return SERVED_ALERT_LOG.read_text(errors="replace").splitlines() if SERVED_ALERT_LOG.exists() else []


def test_after_a_full_disk_every_served_alert_is_a_whole_json_line(config_file, daemon, agent_copy,
                                                                    detection_server, tmp_path):
    SERVED_DIR.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "zelto-full", str(SERVED_DIR)], check=True)
    try:
        watched = tmp_path / "watched"
        watched.mkdir()
        start_detecting_agent(config_file, daemon, agent_copy, watched)
        plant_eicar(detection_server, watched, "before.com")
        wait_until(lambda: len(served_lines()) >= 2, timeout=10.0, message="the first served alerts")

        filler = fill(SERVED_DIR)
        # The entries fill what is left of the log's last page; one of them is cut there.
        for i in range(12):
            plant_eicar(detection_server, watched, f"full-{i}.com")
        filler.unlink()

        after = [plant_eicar(detection_server, watched, f"after-{i}.com") for i in range(3)]

        def alerts():
            parsed = []
            for line in served_lines():
                try:
                    parsed.append(json.loads(line))
                except ValueError:
                    pytest.fail(f"a served alert line is not JSON: {line[:200]!r}")
            return parsed

        def matched(parsed):
            return {json.loads(a["alert_data"]).get("matched_value") for a in parsed}

        wait_until(lambda: all(str(p) in matched(alerts()) for p in after), timeout=10.0,
                   message="every alert after the space came back, each a whole JSON line")
        assert all(line.endswith("}") for line in served_lines())
    finally:
        subprocess.run(["umount", "-l", str(SERVED_DIR)], check=False)


# ---------------------------------------------------------------------------------------
# Configuration candidates and the agent log


def remove_any(path):
    """remove(), for a FIFO too."""
    if path.is_fifo():
        path.unlink()
    remove(path)


@pytest.fixture
def fifo_candidate():
    for path in (Path("/etc/zelto/config.toml"), Path("/usr/local/etc/zelto/config.toml")):
        remove_any(path)
    fifo = Path("/etc/zelto/config.toml")
    fifo.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(fifo)
    yield fifo
    for path in (fifo, Path("/usr/local/etc/zelto/config.toml")):
        remove_any(path)


@pytest.mark.parametrize("second", [True, False], ids=["next-candidate", "built-in"])
def test_a_fifo_at_the_first_candidate_is_passed_over(daemon, fifo_candidate, second):
    if second:
        write_config({"logging": {"file_path": OWN_LOG}}, path="/usr/local/etc/zelto/config.toml")
    agent = daemon()
    expected = ("Loaded config from: /usr/local/etc/zelto/config.toml" if second
                else "Using default config (no config file found)")
    agent.wait_for_line("^" + re.escape(expected) + "$", timeout=10.0, stream="stderr")
    agent.wait_for_line(STARTED, timeout=START_WAIT)
    assert agent.interrupt(timeout=30.0) == 0


def day_names(base):
    today = datetime.datetime.now(datetime.timezone.utc).date()
    return [base.parent / f"{base.name}.{(today + datetime.timedelta(days=d)).isoformat()}" for d in (0, 1)]


def plant_link(path, victim):
    path.symlink_to(victim)


def plant_foreign_file(path, victim):
    path.write_text("")
    os.chown(path, 65534, 65534)


@pytest.mark.parametrize("plant, reason", [
    pytest.param(plant_link, "is a symbolic link; it is not followed", id="link"),
    pytest.param(plant_foreign_file, "belongs to user 65534", id="file-of-another-user"),
])
def test_a_name_planted_at_the_day_file_is_not_written_to(config_file, daemon, tmp_path, plant, reason):
    log_dir = Path("/var/log/zelto-planted")
    remove(log_dir)
    # A folder that only root may write: one that others may write is refused as a whole.
    log_dir.mkdir(mode=0o755)
    victim = Path("/var/log/zelto-victim")
    victim.write_text("precious\n")
    victim.chmod(0o600)
    try:
        # Today's and tomorrow's names, so that a start just before midnight is covered as well.
        for name in day_names(log_dir / "agent.log"):
            plant(name, victim)
        config_file({"logging": {"file_path": str(log_dir / "agent.log")}})
        agent = daemon()
        agent.wait_for_line(STARTED, timeout=START_WAIT)
        agent.wait_for_line(r"^Couldn't create writer for logs: .*" + re.escape(reason), stream="stderr")
        assert agent.interrupt(timeout=30.0) == 0
        assert "Agent stopped gracefully." in agent.stdout(), "standard output still has every line"
        assert victim.read_text() == "precious\n"
        for name in day_names(log_dir / "agent.log"):
            assert not name.is_file() or name.is_symlink() or name.read_text() == ""
    finally:
        remove(log_dir)
        remove(victim)
