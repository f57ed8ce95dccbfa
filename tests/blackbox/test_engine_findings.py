"""Each finding of the detection engine once, and every listed file found. A process named by a
built-in indicator and a listener on the backdoor port 4444, both there before the start, are
each recorded once, at the server, in both alert logs and in the dashboard's threat count,
although the first intel sync wakes a cycle of its own: that cycle reports only what the sync's
indicators add. A listed file of 12 MiB, whose event the watch gives no digests, is found by the
digests of the engine's own read. A listed file written while a large stored hash list is still
loading is found once the list is in, once."""

import hashlib
import json
import re
import shutil
import socket
import subprocess
from datetime import datetime
from pathlib import Path

import pytest

from conftest import install_agent, remove, wait_until, wait_until_settled
from large_hash_list import write_list
from test_detection_engine import (AGENT_ID, EICAR, SERVED_ALERT_LOG, SYNC_PATH, entries_beside_executable,
                                   log_line, served_entries, submitted)
from test_largest_hash_list import TOKEN_FILE, signature_dir, status  # noqa: F401 (a fixture)

AGENT_DIR = Path("/opt/zelto-engine-findings-blackbox")
HASH_LIST_PATH = "/api/v1/agent/signatures"
IOC = "zelto_agent::detection::ioc"
WATCH = "zelto_agent::telemetry::file"
STARTED = r"Agent started successfully\. All modules running\."
START_WAIT = 60.0
# The engine's cycle runs every 30 s; the second one is awaited at ten times the usual load.
TICK = 30.0
SECOND_CYCLE_WAIT = TICK + 10 * 5.0
DETECTION_WAIT = 60.0
# Large enough that the list is still loading when the file written right after the start is
# judged (a million digests take about 0.4 s on an idle machine).
LARGE_LIST_COUNT = 2_000_000

BUILTIN_PROCESS = {"indicator_type": "ProcessName", "id": "process-001", "value": "suspicious.exe",
                   "severity": "medium", "confidence": 0.8, "description": "Known malicious process",
                   "tags": ["process", "malware"]}
BUILTIN_PORT = {"indicator_type": "NetworkPort", "id": "port-4444", "value": "4444", "severity": "high",
                "confidence": 0.85, "description": "Metasploit/C2 default port 4444",
                "tags": ["network", "backdoor", "suspicious-port"]}
# The daemon's own command line: the last process of a cycle, after every socket and the
# process started before the daemon.
SELF = {"indicator_type": "CommandLine", "id": "srv-self", "value": str(AGENT_DIR / "zelto-agent")}


@pytest.fixture
def agent_copy(agent_bin):
    remove(TOKEN_FILE.parent)
    target = install_agent(agent_bin, AGENT_DIR)
    for log in (AGENT_DIR / "alert.log", SERVED_ALERT_LOG):
        if log.exists():
            log.unlink()
    yield target
    remove(TOKEN_FILE.parent)


def launch(config_file, daemon, agent_copy, watched, signature_dir):
    """The daemon watching `watched`, its stored hash list in `signature_dir`."""
    config_file({"agent": {"server_url": "http://127.0.0.1:50051", "agent_id": AGENT_ID},
                 "telemetry": {"collect_files": True, "monitor_paths": [str(watched)]},
                 "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
                 "av": {"signature_path": str(signature_dir)}})
    return daemon(binary=str(agent_copy))


def start(config_file, daemon, agent_copy, watched, signature_dir):
    agent = launch(config_file, daemon, agent_copy, watched, signature_dir)
    agent.wait_for_line(STARTED, timeout=START_WAIT)
    return agent


def recorded(server, key):
    """The `key` of every detection at the server, beside the executable and in the served log."""
    at_server = [d["map"].get(key, "") for d in submitted(server)]
    beside = [m.get(key, "") for m in entries_beside_executable(AGENT_DIR / "alert.log")]
    served = [m.get(key, "") for m in served_entries()]
    return at_server, beside, served


def recorded_at(matched_value):
    """When each detection whose matched value is `matched_value` was recorded beside the
    executable ("[time] DETECTION: {" and the map's lines), in order."""
    times, current = [], None
    for line in (AGENT_DIR / "alert.log").read_text(errors="replace").splitlines():
        header = re.match(r"^\[([^\]]+)\] DETECTION: \{$", line)
        if header:
            current = header.group(1)
        elif current is not None and line.strip().startswith('"matched_value"'):
            if json.loads("{" + line.strip().rstrip(",") + "}")["matched_value"] == matched_value:
                times.append(parse_time(current))
    return times


def parse_time(text):
    """An RFC 3339 time with a numeric offset, its fraction cut to microseconds."""
    match = re.match(r"^([^.+]+)(\.\d+)?([+-]\d\d:\d\d)$", text)
    fraction = (match.group(2) or ".0")[:7]
    return datetime.fromisoformat(match.group(1) + fraction + match.group(3))


def counts_everywhere(server, matched_value):
    return [values.count(matched_value) for values in recorded(server, "matched_value")]


def threat_count():
    token = wait_until(lambda: TOKEN_FILE.exists() and TOKEN_FILE.read_text().strip(), timeout=START_WAIT,
                       message="the local API token")
    code, answer = status(token)
    assert code == 200, answer
    return answer["threat_count"]


@pytest.fixture
def suspects(tmp_path):
    """A process named by the built-in indicator process-001 and a listener on port 4444."""
    program = tmp_path / "suspicious.exe"
    shutil.copy2("/usr/bin/sleep", program)
    process = subprocess.Popen([str(program), "300"])
    listener = socket.create_server(("127.0.0.1", 4444))
    yield
    listener.close()
    process.kill()
    process.wait(timeout=10)


PROCESS = "suspicious.exe"
LISTENER = "LISTEN:0.0.0.0:4444"


@pytest.mark.parametrize("answer", ["same-indicators", "one-new-indicator"])
def test_the_cycle_the_first_sync_wakes_reports_only_what_its_indicators_add(config_file, daemon, agent_copy,
                                                                            server, watched, signature_dir,
                                                                            suspects, answer):
    # The sync changes the list either way (its indicators go ahead of the built-in ones).
    indicators = [BUILTIN_PROCESS, BUILTIN_PORT] if answer == "same-indicators" else [BUILTIN_PROCESS, SELF]
    server.script({"method": "GET", "path": SYNC_PATH, "json": {"indicators": indicators}})
    agent = start(config_file, daemon, agent_copy, watched, signature_dir)
    agent.wait_for_line(log_line(IOC, f"Loaded {len(indicators)} new dynamic indicators from server"),
                        timeout=START_WAIT)
    if answer == "one-new-indicator":
        # The new indicator's finding is the last of the cycle that finds it: by then every
        # finding of the cycles before it is recorded everywhere.
        self_path = SELF["value"]
        wait_until(lambda: all(n >= 1 for n in counts_everywhere(server, self_path)), timeout=DETECTION_WAIT,
                   message="the new indicator's finding everywhere")
        cycles = 1
    else:
        # Nothing new to report: the second tick's cycle, which reports all it finds as every
        # tick does, ends what there is to wait for; its findings come a tick after the first's,
        # where a repeat by the cycle the sync woke would come at once.
        wait_until(lambda: all(n >= 2 for n in counts_everywhere(server, PROCESS)), timeout=SECOND_CYCLE_WAIT,
                   message="the second cycle's process finding everywhere")
        cycles = 2
        for matched in (LISTENER, PROCESS):
            first, second = recorded_at(matched)[:2]
            assert (second - first).total_seconds() > TICK / 2, (matched, first, second)
    for matched in (LISTENER, PROCESS):
        assert counts_everywhere(server, matched) == [cycles] * 3, (matched, recorded(server, "matched_value"),
                                                                    agent.output())
    ids = recorded(server, "ioc_id")[0]
    assert ids.count("port-4444") == cycles and ids.count("process-001") == cycles, ids
    if answer == "one-new-indicator":
        assert counts_everywhere(server, SELF["value"]) == [1, 1, 1]
    # The dashboard's threat count counts each recorded detection once.
    assert threat_count() == len(recorded(server, "matched_value")[1])
    assert agent.interrupt() == 0, agent.output()
    for matched in (LISTENER, PROCESS):
        assert counts_everywhere(server, matched) == [cycles] * 3, recorded(server, "matched_value")


def wait_for_hash_detection(server, digest, path):
    return wait_until(lambda: [d for d in submitted(server) if d["map"].get("ioc_id") == f"hash-{digest}" and
                               d["map"].get("matched_value") == str(path)],
                      timeout=DETECTION_WAIT, message=f"the hash-list detection of {path}")


def hash_detections_everywhere(server, digest, path):
    def count(maps):
        return sum(1 for m in maps if m.get("ioc_id") == f"hash-{digest}" and m.get("matched_value") == str(path))
    return [count(d["map"] for d in submitted(server)), count(entries_beside_executable(AGENT_DIR / "alert.log")),
            count(served_entries())]


def test_a_listed_file_of_twelve_mib_is_found(config_file, daemon, agent_copy, server, watched, signature_dir):
    server.script({"method": "GET", "path": HASH_LIST_PATH, "status": 304})
    # Low entropy: nothing but the hash list names it.
    content = b"twelve MiB of a listed file\n" * (12 * 1024 * 1024 // 28 + 1)
    content = content[:12 * 1024 * 1024]
    digest = hashlib.sha256(content).hexdigest()
    list_path = signature_dir / "signatures.json"
    write_list(list_path, 10, [digest])
    agent = start(config_file, daemon, agent_copy, watched, signature_dir)
    agent.wait_for_line(log_line(IOC, "Loaded 11 file hashes into memory for O(1) lookup"), timeout=START_WAIT)
    agent.wait_for_line(log_line(WATCH, f"Started real-time monitoring on: {watched}"), timeout=START_WAIT)
    target = watched / "listed.bin"
    target.write_bytes(content)
    found = wait_for_hash_detection(server, digest, target)[0]
    assert found["map"]["description"] == "Matched synced malware signature database"
    assert found["map"]["source"] == "file"
    wait_until(lambda: hash_detections_everywhere(server, digest, target) == [1, 1, 1], timeout=DETECTION_WAIT,
               message="the detection in both alert logs")
    assert agent.interrupt() == 0, agent.output()
    assert hash_detections_everywhere(server, digest, target) == [1, 1, 1]


def test_a_file_written_before_a_large_list_is_in_is_found_once_it_is(config_file, daemon, agent_copy, server,
                                                                     watched, signature_dir):
    server.script({"method": "GET", "path": HASH_LIST_PATH, "status": 304})
    # The EICAR file: its own detections, recorded at once, show it was judged before the list.
    digest = hashlib.sha256(EICAR).hexdigest()
    list_path = signature_dir / "signatures.json"
    write_list(list_path, LARGE_LIST_COUNT, [digest])
    wait_until_settled(list_path)
    loaded = f"Loaded {LARGE_LIST_COUNT + 1} file hashes into memory for O(1) lookup"
    # The file is written as soon as the watch is on, without waiting for the rest of the start.
    agent = launch(config_file, daemon, agent_copy, watched, signature_dir)
    agent.wait_for_line(log_line(WATCH, f"Started real-time monitoring on: {watched}"), timeout=START_WAIT)
    target = watched / "early.com"
    target.write_bytes(EICAR)
    agent.wait_for_line(log_line(IOC, loaded), timeout=START_WAIT)
    wait_for_hash_detection(server, digest, target)
    out = agent.stdout()
    judged = out.find('"signature": "eikar-standard-test"')
    assert 0 <= judged < out.index(loaded), "the file was judged after the list was in: nothing was tested"
    wait_until(lambda: hash_detections_everywhere(server, digest, target) == [1, 1, 1], timeout=DETECTION_WAIT,
               message="the detection in both alert logs")
    assert agent.interrupt() == 0, agent.output()
    assert hash_detections_everywhere(server, digest, target) == [1, 1, 1]
