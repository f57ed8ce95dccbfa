"""Detection identifiers and the send queue, with the real daemon and the fake server: each of
the two detections of many EICAR files reaches the server's gRPC side under an identifier of
its own ("det-" and the milliseconds of its time, moved forward only past those given
before), and the acknowledgement the daemon logs carries that identifier; with the server
holding every exchange, the detections of files a second user writes 300 folders deep fill
the send queue to its byte bound, which gives up the oldest with its line while the daemon's
resident size stays within a bound made from the queue's, and nothing is lost unnamed."""

import calendar
import re
import subprocess
import sys
import time
from pathlib import Path

from conftest import STOP_WAIT, wait_until
from test_detection_engine import AGENT_ID, EICAR, SERVED_ALERT_LOG, entries_beside_executable, served_entries
from test_detection_real_machine import AS_NOBODY, start_agent, write
from test_file_watch_memory import memory_kib
from test_file_watch_real_tools import private_agent
from test_file_watch_unseen import nobodys_folder, nobody_writes

import pytest

AGENT_DIR = Path("/opt/zelto-ids-queue-blackbox")
SIGNATURE_DIR = Path("/var/lib/zelto-ids-queue-blackbox/signatures")
ALERTS_PATH = "/api/ingest/alerts"
# Each EICAR file gives two detections: the analysis (signature) and the indicator match.
ID_FILES = 500
# Generous for a thousand exchanges one at a time on two busy CPUs (a few seconds unloaded).
ID_WAIT = 240.0
ACK = re.compile(r"\[OK\] Instant detection alert sent via gRPC: .*DetectionAck \{ detection_id: \"([^\"]*)\"")

# The send queue's bound in bytes, as the daemon has it (kSendQueueBytes).
SEND_QUEUE_BYTES = 32 << 20
# Folders 300 deep of names of 250 characters: each file's path some 75 KB, held about three
# times by its two waiting detections, so that the queue meets its byte bound after some 150
# files, long before its count bound of 10,000.
LEVELS = 300
COMPONENT = 250
DEEP_COUNT = 400
# The daemon's resident size beyond what it held before the files came: the queue at its
# bound, and as much again for what the allocator keeps beside it, the exchange under way
# and the lines on their way to the logs.
GROWTH_KIB = 2 * SEND_QUEUE_BYTES // 1024
FLOOD_WAIT = 240.0
GAVE_UP = "Gave up sending a detection, the send queue is full: "
NOT_DELIVERED = re.compile(r"WARN zelto_agent::grpc::client: Detection not delivered to the server: ")
AT_STOP = re.compile(r"WARN zelto_agent::grpc::client: Detection (?:not sent|may not have reached the server) "
                     r"before shutdown: ")

# Makes a folder `levels` deep below the given one (reached step by step: the whole path is
# far longer than one call takes), then `count` files with the content given in hex in it.
DEEP_FILES = """
import os, sys
levels, width, count, content = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[5])
os.chdir(sys.argv[4])
for level in range(levels):
    name = f"{level:03d}".ljust(width, "q")
    os.mkdir(name)
    os.chdir(name)
for i in range(count):
    with open(f"eicar{i:04d}.com", "wb") as out:
        out.write(content)
"""


@pytest.fixture
def agent_copy(agent_bin):
    target = private_agent(agent_bin, AGENT_DIR, SIGNATURE_DIR)
    if SERVED_ALERT_LOG.exists():
        SERVED_ALERT_LOG.unlink()
    return target


def engine_config(monitor_paths):
    return {"agent": {"server_url": "http://127.0.0.1:50051", "agent_id": AGENT_ID},
            "telemetry": {"collect_files": True, "monitor_paths": monitor_paths},
            "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
            "av": {"signature_path": str(SIGNATURE_DIR)}}


def millis_of(stamp):
    """Milliseconds since the epoch of a Timestamp's RFC 3339 text ("…T10:00:00.123456789Z")."""
    whole, _, fraction = stamp.rstrip("Z").partition(".")
    seconds = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
    return seconds * 1000 + int((fraction + "000")[:3])


def submissions(server):
    return [r["request"] for r in server.requests("grpc") if r.get("method") == "SubmitDetection"]


def test_every_detection_of_many_files_reaches_the_server_under_its_own_identifier(config_file, daemon, agent_copy,
                                                                                   server, watched):
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    files = [watched / f"eicar-{i:04d}.com" for i in range(ID_FILES)]
    for path in files:
        write(path, EICAR)
    wait_until(lambda: len(submissions(server)) >= 2 * ID_FILES, timeout=ID_WAIT,
               message=f"the {2 * ID_FILES} detections at the server")
    sent = submissions(server)
    assert len(sent) == 2 * ID_FILES
    for path in files:
        assert sum(1 for r in sent if str(path) in (r.get("file_path", ""), r["metadata"].get("file_path", ""))) == 2

    ids = [r["detection_id"] for r in sent]
    assert len(set(ids)) == len(ids), f"{len(ids) - len(set(ids))} identifiers repeat one given before"
    for request in sent:
        match = re.fullmatch(r"det-(\d+)", request["detection_id"])
        assert match, request["detection_id"]
        moved = int(match.group(1)) - millis_of(request["timestamp"])
        # At or after its time; moved forward past the others' only, never further.
        assert 0 <= moved < len(sent), (request["detection_id"], request["timestamp"])
    # The two detections of a file share their time, not their identifier.
    by_time = {}
    for request in sent:
        by_time.setdefault(request["timestamp"], []).append(request["detection_id"])
    assert any(len(together) >= 2 for together in by_time.values())

    # The acknowledgement the daemon waited for and logged names each identifier it sent.
    wait_until(lambda: len(ACK.findall(agent.stdout())) >= len(ids), message="every acknowledgement logged")
    assert sorted(ACK.findall(agent.stdout())) == sorted(ids)
    # Both alert logs hold each detection once.
    assert len(served_entries()) == 2 * ID_FILES
    assert len(entries_beside_executable(AGENT_DIR / "alert.log")) == 2 * ID_FILES
    assert agent.interrupt() == 0


def end(process):
    if process.poll() is None:
        process.kill()
        process.wait(timeout=30)


class Tail:
    """What a growing file gained since the last look, without reading it all again."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def new_text(self):
        try:
            with open(self.path, "rb") as log:
                log.seek(self.offset)
                data = log.read()
        except FileNotFoundError:
            return ""
        # Only whole lines: a line still being appended is read next time.
        end = data.rfind(b"\n") + 1
        self.offset += end
        return data[:end].decode("utf-8", errors="replace")


def test_a_server_holding_every_exchange_leaves_the_daemon_within_the_send_queues_bound(config_file, daemon,
                                                                                        agent_copy, server):
    # Nothing the daemon sends is answered within its own time limits: every exchange waits.
    server.script({"grpc": "SubmitDetection", "delay": 600})
    server.script({"method": "POST", "path": ALERTS_PATH, "delay": 600})
    watched = nobodys_folder(Path("/tmp/ids-queue-watched"))
    try:
        agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
        before = memory_kib(agent.pid)["VmRSS"]
        bound = before + GROWTH_KIB
        maker = subprocess.Popen([*AS_NOBODY, sys.executable, "-c", DEEP_FILES, str(LEVELS), str(COMPONENT),
                                  str(DEEP_COUNT), str(watched), EICAR.hex()])
        served = Tail(SERVED_ALERT_LOG)
        marker = watched / "after-the-deep-files.com"
        marker_written = False
        peak = before
        deadline = time.monotonic() + FLOOD_WAIT
        try:
            # The watch takes the files in the order they came: once the marker written after
            # them is in the served alert log, every deep file's detections were handed over.
            while True:
                peak = max(peak, memory_kib(agent.pid)["VmRSS"])
                assert peak < bound, f"the daemon grew from {before} KiB to {peak} KiB"
                if not marker_written and maker.poll() is not None:
                    assert maker.returncode == 0
                    nobody_writes(marker, EICAR)
                    marker_written = True
                if marker_written and str(marker) in served.new_text():
                    break
                assert time.monotonic() < deadline, "the marker's detection never reached the served alert log"
                time.sleep(0.2)
        finally:
            end(maker)
        memory = memory_kib(agent.pid)
        print(f"resident before {before} KiB, peak {memory['VmHWM']} KiB, bound {bound} KiB")
        assert memory["VmHWM"] < bound and memory["VmRSS"] < bound, f"{memory} KiB, {before} KiB before"

        out = agent.stdout()
        given_up = [line for line in out.splitlines() if GAVE_UP in line]
        assert given_up, "the send queue gave nothing up"
        assert all(line.split(" WARN ", 1)[1].startswith("zelto_agent::grpc::client: ") for line in given_up)
        # The oldest go first: the marker's detections, the newest, are still waiting (the
        # lines cut the deep files' paths short; the marker's is short enough to show).
        assert not any(str(marker) in line for line in given_up)
        assert all(str(watched / "000") in line for line in given_up)

        assert agent.interrupt(timeout=STOP_WAIT) == 0
        out = agent.stdout()
        # Each detection the server did not take is named once: given up, failed, or left at
        # the stop; every one of them is in the alert logs.
        detections = 2 * (DEEP_COUNT + 1)
        assert len(NOT_DELIVERED.findall(out)) + len(AT_STOP.findall(out)) == detections
        assert SERVED_ALERT_LOG.read_bytes().count(b"\n") == detections
    finally:
        subprocess.run(["rm", "-rf", str(watched)], check=False, timeout=120)
