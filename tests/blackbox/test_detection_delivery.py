"""What the server and the log learn of each detection, whatever the server does: the time and
the "det-{}" identifier the server receives are those of the moment the detection was made (the
time of both alert-log entries; the identifier moved forward past those given before, so that
each detection has its own), however long the detection waited to be sent; a file's
signature and heuristic detections name the file; at the stop, a detection whose exchange was
under way is told apart from one never sent, each named by its file; and a detection whose
gRPC and REST attempts both failed is named once as not delivered."""

import json
import re
from datetime import datetime, timezone
from pathlib import Path

import pytest

from conftest import install_agent, wait_until
from test_detection_engine import (EICAR, SERVED_ALERT_LOG, WATCH, entries_beside_executable, log_line,
                                   served_entries)
from test_detection_real_machine import engine_config, write

AGENT_DIR = Path("/opt/zelto-delivery-blackbox")
ALERTS_PATH = "/api/ingest/alerts"
START_WAIT = 30.0
# How long the server holds each answer: the later detections of a burst wait behind it.
HOLD_SECONDS = 2
# Bound for everything the daemon does at once (generous for a loaded machine).
WAIT = 60.0
SHELL = b"<?php eval($_GET['c']); ?>"
CLIENT = "zelto_agent::grpc::client"


@pytest.fixture
def agent_copy(agent_bin):
    target = install_agent(agent_bin, AGENT_DIR)
    for path in (AGENT_DIR / "alert.log", SERVED_ALERT_LOG):
        if path.exists():
            path.unlink()
    return target


def start_agent(config_file, daemon, agent_copy, watched):
    config_file(engine_config([str(watched)]))
    agent = daemon(binary=str(agent_copy))
    agent.wait_for_line(log_line(WATCH, f"Started real-time monitoring on: {watched}"), timeout=START_WAIT)
    return agent


def served_lines():
    """The served alert log's alert objects, in order."""
    if not SERVED_ALERT_LOG.exists():
        return []
    return [json.loads(line) for line in SERVED_ALERT_LOG.read_text().splitlines() if line.strip()]


def entry_stamps():
    """The time stamps of the entries beside the executable, in order."""
    log = AGENT_DIR / "alert.log"
    text = log.read_text() if log.exists() else ""
    return re.findall(r"^\[([^\]]+)\] DETECTION: ", text, re.MULTILINE)


def milliseconds(stamp):
    """Milliseconds since the Unix epoch of an RFC 3339 time (any number of fraction digits)."""
    match = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|\+00:00)", stamp)
    assert match, stamp
    whole = datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
    fraction = (match.group(2) or "").ljust(9, "0")
    return int(whole.timestamp()) * 1000 + int(fraction[:3])


def as_protobuf_text(stamp):
    """Our RFC 3339 text as protobuf's JSON form of a Timestamp writes the same instant."""
    return stamp.replace("+00:00", "Z")


def write_burst(watched, count):
    files = [watched / f"burst-{i}.com" for i in range(count)]
    for path in files:
        write(path, EICAR)
    return files


@pytest.mark.parametrize("path", ["grpc", "rest"])
def test_the_server_gets_the_time_of_the_detection_not_of_the_sending(config_file, daemon, agent_copy, server,
                                                                      watched, path):
    if path == "grpc":
        server.script({"grpc": "SubmitDetection", "delay": HOLD_SECONDS})
    else:
        server.script({"grpc": "SubmitDetection", "code": "UNAVAILABLE", "message": "busy"})
        server.script({"method": "POST", "path": ALERTS_PATH, "delay": HOLD_SECONDS, "json": {}})
    agent = start_agent(config_file, daemon, agent_copy, watched)
    write_burst(watched, 3)  # six detections: the last waits about ten seconds to be sent

    def received():
        if path == "grpc":
            calls = [r["request"] for r in server.requests("grpc") if r.get("method") == "SubmitDetection"]
            return calls if len(calls) >= 6 else None
        posts = [r["json"]["alerts"][0] for r in server.requests("http")
                 if r["path"] == ALERTS_PATH and r.get("json")]
        return posts if len(posts) >= 6 else None

    sent = wait_until(received, timeout=WAIT, message=f"six detections over {path}")
    served = served_lines()
    stamps = entry_stamps()
    assert len(served) == 6 and len(stamps) == 6, agent.output()
    for i, (line, stamp) in enumerate(zip(served, stamps)):
        # Both alert logs hold one time per detection.
        assert line["alert_timestamp"] == stamp
        if path == "grpc":
            assert sent[i]["metadata"] == json.loads(line["alert_data"])
            assert sent[i]["timestamp"] == as_protobuf_text(stamp), (i, sent[i]["timestamp"], stamp)
            # The detection's milliseconds, moved forward past the identifiers given before only.
            number = int(re.fullmatch(r"det-(\d+)", sent[i]["detection_id"]).group(1))
            assert milliseconds(stamp) <= number < milliseconds(stamp) + len(sent), (i, number, stamp)
        else:
            assert sent[i]["alert_data"] == line["alert_data"]
            assert sent[i]["alert_timestamp"] == stamp, (i, sent[i]["alert_timestamp"], stamp)
    if path == "grpc":
        assert len({request["detection_id"] for request in sent}) == len(sent)
    agent.interrupt()


def test_a_files_signature_and_heuristic_detections_name_the_file(config_file, daemon, agent_copy, server,
                                                                  watched):
    agent = start_agent(config_file, daemon, agent_copy, watched)
    eicar = watched / "named.com"
    shell = watched / "shell.php"
    write(eicar, EICAR)
    write(shell, SHELL)
    # A name that is not UTF-8: the detection carries its text, the bad byte replaced.
    write(str(watched).encode() + b"/odd\xff.com", EICAR)
    odd_text = str(watched) + "/odd\ufffd.com"
    expected = [{"signature": "eikar-standard-test", "file_path": str(eicar)},
                {"heuristic_confidence": "0.7", "file_path": str(shell)},
                {"signature": "eikar-standard-test", "file_path": odd_text}]

    def analyses(maps):
        return [m for m in maps if "signature" in m or "heuristic_confidence" in m]

    def complete():
        return (analyses(served_entries()) == expected and
                analyses(entries_beside_executable(AGENT_DIR / "alert.log")) == expected and
                analyses([r["request"].get("metadata", {}) for r in server.requests("grpc")
                          if r.get("method") == "SubmitDetection"]) == expected)

    wait_until(complete, timeout=WAIT, message=f"the three analyses naming their files\n{served_entries()}")
    titles = [line["title"] for line in served_lines() if "file_path" in json.loads(line["alert_data"])]
    assert titles == ["Threat Detected: Suspicious Activity"] * 3, "the titles stay as they were"
    agent.interrupt()


NOT_SENT = re.compile(rf"^\S+\s+WARN {re.escape(CLIENT)}: Detection not sent before shutdown: (.*)$", re.M)
MAY_NOT = re.compile(rf"^\S+\s+WARN {re.escape(CLIENT)}: Detection may not have reached the server before "
                     r"shutdown: (.*)$", re.M)
NOT_DELIVERED = re.compile(rf"^\S+\s+WARN {re.escape(CLIENT)}: Detection not delivered to the server: (.*)$", re.M)


def names_of(files):
    """How the delivery lines name each file's two detections: the analysis (whose title names
    no file) with its path in brackets, the indicator match by its title alone."""
    names = []
    for path in files:
        names += [f"Threat Detected: Suspicious Activity ({path})", f"Threat Detected: {path}"]
    return names


def test_the_stop_tells_a_detection_under_way_from_one_never_sent(config_file, daemon, agent_copy, server,
                                                                  watched):
    # The server takes each call and keeps it without an answer.
    server.script({"grpc": "SubmitDetection", "delay": 300})
    agent = start_agent(config_file, daemon, agent_copy, watched)
    files = write_burst(watched, 3)
    wait_until(lambda: len(served_lines()) == 6, timeout=WAIT, message="the six detections recorded")
    wait_until(lambda: server.requests("grpc"), timeout=WAIT, message="the first call at the server")
    assert agent.interrupt(timeout=30) == 0
    out = agent.stdout()

    received = [r["request"]["metadata"] for r in server.requests("grpc") if r.get("method") == "SubmitDetection"]
    assert len(received) == 1, "one exchange at a time"
    names = names_of(files)
    # The first detection reached the server; only its answer was cut off.
    assert MAY_NOT.findall(out) == names[:1], out
    assert NOT_SENT.findall(out) == names[1:], out
    assert NOT_DELIVERED.findall(out) == []


def test_each_detection_the_server_never_took_is_named_once(config_file, daemon, agent_copy, server, watched):
    # gRPC refuses every call and the REST fallback's connections are reset.
    server.script({"grpc": "SubmitDetection", "code": "UNAVAILABLE", "message": "down"})
    server.script({"method": "POST", "path": ALERTS_PATH, "reset": True})
    agent = start_agent(config_file, daemon, agent_copy, watched)
    files = write_burst(watched, 3)
    names = names_of(files)
    wait_until(lambda: len(NOT_DELIVERED.findall(agent.stdout())) >= len(names), timeout=WAIT,
               message=f"the six detections named as not delivered\n{agent.output()}")
    # Once the daemon has ended, nothing more comes: its stop names any detection still
    # waiting or under way.
    assert agent.interrupt(timeout=30) == 0
    out = agent.stdout()
    assert sorted(NOT_DELIVERED.findall(out)) == sorted(names), out
    assert len(served_lines()) == 6
    posts = [r for r in server.requests("http") if r["path"] == ALERTS_PATH]
    assert len(posts) == 6, "each detection tried REST once"
    assert NOT_SENT.findall(out) == [] and MAY_NOT.findall(out) == []
