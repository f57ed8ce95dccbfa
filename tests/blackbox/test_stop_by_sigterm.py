"""The stop by SIGTERM, which launchd, systemd and the dashboard's Stop send, is the stop SIGINT
gives, with the real daemon and the fake server: while the server holds every exchange and files
are still queued in the watch, the same shutdown lines, once each; every file written before the
stop analysed or named as not analysed (once each, in the order they were written); every
detection the server did not take named once, the one under way apart from those never sent;
every line up to the last one of the run in the day file; exit status 0, within the stop's bound.
A second signal of either kind during the stop changes nothing."""

import re
import signal
import time
from collections import Counter
from pathlib import Path

import pytest

from conftest import STOP_BOUND, STOP_WAIT, install_agent, remove, wait_until
from test_detection_delivery import MAY_NOT, NOT_SENT, names_of
from test_detection_engine import (EICAR, SERVED_ALERT_LOG, START_WAIT, WATCH, entries_beside_executable, log_line,
                                   served_entries)
from test_detection_real_machine import engine_config, write
from test_file_watch_flood import NOT_ANALYSED

AGENT_DIR = Path("/opt/zelto-stop-signal-blackbox")
LOG_FILE = Path("/var/log/zelto-stop-signal/agent.log")
# Files written right before the stop: more than the watch analyses in the moment before the
# signal, so that some are still queued when it arrives.
FILES = 400
# Bound for what the daemon does at once (generous for a loaded machine).
WAIT = 60.0
CORE = "zelto_agent"
STARTED = "Agent started successfully. All modules running."
SHUTTING_DOWN = "Shutting down agent..."
STOPPED = "Agent stopped gracefully."


@pytest.fixture
def agent_copy(agent_bin):
    target = install_agent(agent_bin, AGENT_DIR)
    for path in (AGENT_DIR / "alert.log", SERVED_ALERT_LOG, LOG_FILE.parent):
        remove(path)
    return target


def indicator_paths(entries):
    return [m["matched_value"] for m in entries if m.get("ioc_id") == "filehash-001"]


def core_lines(text, message):
    return re.findall(rf"^\S+\s+INFO {re.escape(CORE)}: {re.escape(message)}$", text, re.M)


def day_file_lines():
    """Lines of the day file (or files, around midnight) of the configured log path."""
    names = sorted(LOG_FILE.parent.glob(LOG_FILE.name + ".*"))
    assert names, f"no day file of {LOG_FILE}"
    return [line for path in names for line in path.read_text(errors="replace").splitlines()]


@pytest.mark.parametrize("first, second", [(signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGTERM),
                                           (signal.SIGTERM, signal.SIGINT)],
                         ids=["sigint", "sigterm", "sigterm-then-sigint"])
def test_a_stop_by_either_signal_loses_nothing_while_the_server_holds_every_exchange(
        config_file, daemon, agent_copy, server, watched, first, second):
    # The server takes each exchange and keeps it without an answer.
    server.script({"grpc": "SubmitDetection", "delay": 300})
    server.script({"method": "POST", "path": "/api/ingest/alerts", "delay": 300})
    config = engine_config([str(watched)])
    config["logging"] = {"file_path": str(LOG_FILE)}
    config_file(config)
    agent = daemon(binary=str(agent_copy))
    agent.wait_for_line(log_line(WATCH, f"Started real-time monitoring on: {watched}"), timeout=START_WAIT)
    # The first file's first detection is the exchange the server holds.
    files = [watched / "first.com"]
    write(files[0], EICAR)
    wait_until(lambda: server.requests("grpc"), timeout=WAIT, message="the first exchange at the server")
    agent.wait_for_handler(first)

    files += [watched / f"queued-{i:04}.com" for i in range(FILES)]
    for path in files[1:]:
        write(path, EICAR)
    began = time.monotonic()
    agent.send(first)
    agent.send(second)
    status = agent.wait(timeout=STOP_WAIT)
    took = time.monotonic() - began
    assert status == 0, agent.output()
    assert took < STOP_BOUND, f"the stop took {took:.1f} s\n{agent.output()}"

    out = agent.stdout()
    # The shutdown lines, once each and in order.
    for message in (STARTED, SHUTTING_DOWN, STOPPED):
        assert len(core_lines(out, message)) == 1, f"{message!r}\n{agent.output()}"
    assert out.index(STARTED) < out.index(SHUTTING_DOWN) < out.index(STOPPED)

    # Every file written before the stop is in both alert logs, or named once, in write order.
    served = indicator_paths(served_entries())
    analysed = set(served) & set(indicator_paths(entries_beside_executable(AGENT_DIR / "alert.log")))
    named = NOT_ANALYSED.findall(out)
    assert len(named) == len(set(named)), "a file named twice"
    assert named == sorted(named), "files named out of the order they were written"
    lost = [str(path) for path in files if str(path) not in analysed and str(path) not in named]
    assert not lost, f"{len(lost)} files neither analysed nor named, the first {lost[:3]}"

    # The server took nothing: the detection under way may have reached it, every other one
    # that was recorded is named as not sent, in the order it was recorded.
    recorded = names_of(served)
    assert MAY_NOT.findall(out) == recorded[:1], agent.output()
    assert NOT_SENT.findall(out) == recorded[1:], agent.output()

    # Every line up to the last one of the run reached the day file (lines of different
    # threads may be queued in another order than they were printed).
    lines = out.splitlines()
    stopped_at = next(i for i, line in enumerate(lines) if line.endswith(f"{CORE}: {STOPPED}"))
    missing = Counter(lines[:stopped_at + 1]) - Counter(day_file_lines())
    assert not missing, f"lines missing from the day file: {list(missing)[:5]}"
