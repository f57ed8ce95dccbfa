"""Detections beside a server that is slow or never answers: every file written into a watched
folder reaches both alert logs within seconds, whatever the server does with the exchanges;
the detection cycle keeps its schedule; at an immediate stop no file written before it is
missing from the alert logs, the stop is bounded, and each detection that was not sent, or whose
exchange the stop cut, is logged once with its title."""

import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import STOP_BOUND, STOP_WAIT, install_agent, wait_until
from test_detection_engine import (EICAR, ENGINE, SERVED_ALERT_LOG, SYNC_PATH, entries_beside_executable,
                                   log_line, served_entries)
from test_detection_real_machine import engine_config, start_agent, write

AGENT_DIR = Path("/opt/zelto-slow-server-blackbox")
ALERTS_PATH = "/api/ingest/alerts"
# How long a file's alert lines may take, whatever the server does (the engine needs
# milliseconds; the margin is for a loaded machine).
RECORD_WAIT = 8.0
# From SIGINT to the end of the process: the last file events, a short grace for the
# exchanges under way, the log lines written out (all within the daemon's own limits), then
# the runtime's own stop, with room for a loaded machine.
STOP_LIMIT = STOP_BOUND
# The detection cycle's period, and the margin allowed on its second run.
CYCLE_SECONDS = 30.0
CYCLE_MARGIN = 15.0
SENT_GRPC = "[OK] Instant detection alert sent via gRPC"
SENT_REST = "[OK] Alert sent successfully via HTTP"
# A detection never sent, and one whose exchange the stop cut (the server may have taken it).
NOT_SENT = re.compile(r"^\S+\s+WARN zelto_agent::grpc::client: Detection (?:not sent|may not have reached the "
                      r"server) before shutdown: (.*)$", re.MULTILINE)


@pytest.fixture
def agent_copy(agent_bin):
    target = install_agent(agent_bin, AGENT_DIR)
    for path in (AGENT_DIR / "alert.log", SERVED_ALERT_LOG):
        if path.exists():
            path.unlink()
    return target


def indicator_paths(entries):
    return {m.get("matched_value") for m in entries if m.get("ioc_id") == "filehash-001"}


def missing(files):
    """The files whose indicator detection is not yet in both alert logs."""
    served = indicator_paths(served_entries())
    beside = indicator_paths(entries_beside_executable(AGENT_DIR / "alert.log"))
    return [str(f) for f in files if str(f) not in served or str(f) not in beside]


def wait_recorded(files, what):
    wait_until(lambda: not missing(files), timeout=RECORD_WAIT, message=f"{what} in both alert logs")


def stop_within_limit(agent):
    began = time.monotonic()
    assert agent.interrupt(timeout=STOP_WAIT) == 0
    took = time.monotonic() - began
    assert took < STOP_LIMIT, f"the stop took {took:.1f} s\n{agent.output()}"


def check_not_sent_lines(agent):
    """Each detection of the served log that the server did not take is logged once as not
    sent, and each file's indicator detection under its path."""
    out = agent.stdout()
    titles = NOT_SENT.findall(out)
    detections = served_entries()
    assert len(titles) == len(detections) - out.count(SENT_GRPC) - out.count(SENT_REST), titles
    for path in indicator_paths(detections):
        assert titles.count(f"Threat Detected: {path}") <= 1, titles
    return titles


def test_a_server_slow_to_answer_each_detection_holds_up_no_alert_line(config_file, daemon, agent_copy, server,
                                                                        watched):
    server.script({"grpc": "SubmitDetection", "delay": 10})
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    files = [watched / f"at-once-{i}.com" for i in range(6)]
    for path in files:
        write(path, EICAR)
    wait_recorded(files, "the six files")
    asked = [r for r in server.requests("grpc") if r.get("method") == "SubmitDetection"]
    assert len(asked) <= 2, "one exchange at a time"

    stop_within_limit(agent)
    titles = check_not_sent_lines(agent)
    for path in files[1:]:
        assert f"Threat Detected: {path}" in titles


def test_a_server_that_never_answers_blinds_nothing(config_file, daemon, agent_copy, server, watched, tmp_path):
    # The intel comes at once (it names a process that runs); every detection is held.
    server.script({"method": "GET", "path": SYNC_PATH, "json": {"indicators": [
        {"indicator_type": "ProcessName", "id": "srv-proc-slow", "value": "ZbbHeldProc"}]}})
    server.script({"grpc": "SubmitDetection", "delay": 300})
    server.script({"method": "POST", "path": ALERTS_PATH, "delay": 300})
    program = tmp_path / "zbbheldproc"
    shutil.copy2("/usr/bin/sleep", program)
    process = subprocess.Popen([str(program), "300"])
    try:
        agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
        seen = log_line(ENGINE, "[DETECTION] Suspicious process detected: zbbheldproc")
        agent.wait_for_line(seen, timeout=RECORD_WAIT)
        first_cycle = time.monotonic()

        files = [watched / f"held-{i}.com" for i in range(6)]
        for path in files:
            write(path, EICAR)
        wait_recorded(files, "the six files")

        # The next cycle comes on its schedule, though the first one's detection is still held.
        wait_until(lambda: len(re.findall(seen, agent.stdout(), re.MULTILINE)) >= 2,
                   timeout=CYCLE_SECONDS + CYCLE_MARGIN - (time.monotonic() - first_cycle),
                   message="the second detection cycle")
        stop_within_limit(agent)
    finally:
        process.kill()
        process.wait(timeout=10)
    out = agent.stdout()
    assert SENT_GRPC not in out and SENT_REST not in out
    titles = check_not_sent_lines(agent)
    assert titles.count("Threat Detected: zbbheldproc") == len(re.findall(seen, out, re.MULTILINE))
    for path in files:
        assert titles.count(f"Threat Detected: {path}") == 1


def test_a_slow_alert_upload_holds_up_no_alert_line_and_an_immediate_stop_loses_none(config_file, daemon,
                                                                                     agent_copy, server, watched):
    # gRPC refuses each detection at once; the REST alert that follows takes 20 s.
    server.script({"grpc": "SubmitDetection", "code": "UNAVAILABLE", "message": "busy"})
    server.script({"method": "POST", "path": ALERTS_PATH, "delay": 20})
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    files = [watched / f"apart-{i}.com" for i in range(6)]
    for path in files[:5]:
        write(path, EICAR)
        time.sleep(0.5)
    wait_recorded(files[:5], "the first five files")

    # The last file, and the stop at once: its event is still served.
    write(files[5], EICAR)
    stop_within_limit(agent)
    assert missing(files) == [], agent.output()
    titles = check_not_sent_lines(agent)
    assert f"Threat Detected: {files[5]}" in titles


# Well below the server link's own time limit of a request (60 s), after which a sync that
# the watch waited for would give up: the watch is on long before either.
HELD_START_WAIT = 20.0
WATCH = "zelto_agent::telemetry::file"


def test_a_server_that_holds_the_intel_request_blinds_nothing_meanwhile(config_file, daemon, agent_copy, server,
                                                                        watched, tmp_path):
    # The server sits on the intel sync for longer than the test runs.
    server.script({"method": "GET", "path": SYNC_PATH, "delay": 300, "json": {"indicators": []}})
    # A process named like a built-in indicator: the first cycle reports it.
    program = tmp_path / "suspicious.exe"
    shutil.copy2("/usr/bin/sleep", program)
    process = subprocess.Popen([str(program), "300"])
    try:
        config_file(engine_config([str(watched)]))
        agent = daemon(binary=str(agent_copy))
        agent.wait_for_line(log_line(WATCH, f"Started real-time monitoring on: {watched}"), timeout=HELD_START_WAIT)
        # Files written in the first seconds, while the request is held.
        files = [watched / f"early-{i}.com" for i in range(6)]
        for path in files:
            write(path, EICAR)
        wait_recorded(files, "the six files written while the intel request is held")
        agent.wait_for_line(log_line(ENGINE, "[DETECTION] Suspicious process detected: suspicious.exe"),
                            timeout=RECORD_WAIT)

        syncs = [r for r in server.requests("http") if r["path"] == SYNC_PATH]
        assert len(syncs) == 1, syncs
        out = agent.stdout()
        assert "Syncing threat intel from server..." in out
        assert "Intel synced successfully" not in out and "Failed to sync intel" not in out, \
            "the request was still held"
        stop_within_limit(agent)
    finally:
        process.kill()
        process.wait(timeout=10)
