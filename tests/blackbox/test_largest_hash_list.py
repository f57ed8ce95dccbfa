"""The largest hash list the reader admits (512 MiB, about 6.9 million digests) stored from an
earlier run: the daemon starts all its modules and answers /api/status without waiting for the
list, which the download task loads afterwards; a file whose digest is in the list is detected
once it is in. The set parsed from the list is kept beside it and mapped by the next start
instead of being parsed again."""

import hashlib
import json
import re
import socket
from pathlib import Path

import pytest

from conftest import install_agent, remove, wait_until, wait_until_settled
from large_hash_list import largest_count, write_list
from test_detection_engine import AGENT_ID, log_line, submitted

AGENT_DIR = Path("/opt/zelto-largest-list-blackbox")
TOKEN_FILE = Path("/var/run/zelto/token")
HASH_LIST_PATH = "/api/v1/agent/signatures"
IOC = "zelto_agent::detection::ioc"
CORE = "zelto_agent"
STARTED = "Agent started successfully. All modules running."
START_WAIT = 60.0
# Parsing half a gigabyte on a busy machine: generous.
LOAD_WAIT = 600.0
DETECTION_WAIT = 60.0


@pytest.fixture
def agent_copy(agent_bin):
    remove(TOKEN_FILE.parent)
    yield install_agent(agent_bin, AGENT_DIR)
    remove(TOKEN_FILE.parent)


@pytest.fixture
def signature_dir(tmp_path):
    folder = tmp_path / "signatures"
    folder.mkdir()
    return folder


def status(token):
    """(status code, JSON body) of one /api/status request."""
    request = (f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nx-agent-token: {token}\r\n"
               "Connection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", 7823), timeout=10) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), json.loads(body)


def messages(agent):
    """(target, message) of every line on standard output, in order."""
    found = []
    for line in agent.stdout().splitlines():
        match = re.match(r"^\S+\s+\S+ (\S+): (.*)$", line)
        if match:
            found.append((match.group(1), match.group(2)))
    return found


def index_of(found, target, message):
    return next((i for i, (t, m) in enumerate(found) if t == target and m == message), None)


def start(config_file, daemon, agent_copy, signature_dir, watched):
    config_file({"agent": {"server_url": "http://127.0.0.1:50051", "agent_id": AGENT_ID},
                 "telemetry": {"collect_files": True, "monitor_paths": [str(watched)]},
                 "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
                 "av": {"signature_path": str(signature_dir)}})
    agent = daemon(binary=str(agent_copy))
    agent.wait_for_line(log_line(CORE, STARTED), timeout=START_WAIT)
    return agent


def test_the_largest_list_neither_holds_up_the_start_nor_misses_a_listed_file(config_file, daemon, agent_copy,
                                                                             server, watched, signature_dir):
    server.script({"method": "GET", "path": HASH_LIST_PATH, "status": 304})
    content = b"a sample that the largest list names\n"
    digest = hashlib.sha256(content).hexdigest()
    count = largest_count([digest])
    list_path = signature_dir / "signatures.json"
    size = write_list(list_path, count, [digest])
    assert size <= 512 << 20
    loaded = f"Loaded {count + 1} file hashes into memory for O(1) lookup"
    # The list settles, so that the set parsed from it can be trusted by the next start.
    wait_until_settled(list_path)

    agent = start(config_file, daemon, agent_copy, signature_dir, watched)
    token = wait_until(lambda: TOKEN_FILE.exists() and TOKEN_FILE.read_text().strip(), timeout=START_WAIT,
                       message="the local API token")
    # The local API's task binds its port after the start-up lines.
    agent.wait_for_line(r"IPC server listening on 127\.0\.0\.1:7823$", timeout=START_WAIT)
    code, answer = status(token)
    assert code == 200 and answer["status"] == "ok", answer
    # Every module runs before the list is in: a task of its own loads it afterwards.
    agent.wait_for_line(log_line(IOC, loaded), timeout=LOAD_WAIT)
    found = messages(agent)
    assert index_of(found, CORE, STARTED) < index_of(found, IOC, loaded), found

    # A file named by the list is detected once the list is in.
    target = watched / "listed.bin"
    target.write_bytes(content)
    hits = wait_until(lambda: [d for d in submitted(server) if d["map"].get("ioc_id") == f"hash-{digest}"],
                      timeout=DETECTION_WAIT, message="the detection of the listed file")
    assert hits[0]["map"]["matched_value"] == str(target)

    # The parsed set was kept beside the list; the next start maps it instead of parsing.
    kept = signature_dir / "signatures.set"
    assert kept.stat().st_size > 32 * count
    before = kept.stat()
    agent.interrupt()
    agent = start(config_file, daemon, agent_copy, signature_dir, watched)
    agent.wait_for_line(log_line(IOC, loaded), timeout=LOAD_WAIT)
    after = kept.stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    again = watched / "listed-again.bin"
    again.write_bytes(content)
    wait_until(lambda: [d for d in submitted(server) if d["map"].get("matched_value") == str(again)],
               timeout=DETECTION_WAIT, message="the detection of the listed file after the second start")
