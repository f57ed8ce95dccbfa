"""The file watch under a flood of files and at a stop, with the real daemon and the fake
server: every file written before a stop is analysed or named in the log, once and in order;
the alert logs keep the order in which the files were written, whichever path analysed them
(a large file read by the engine's task, the small ones after it on the watch thread); a file's
two detections stay together in both logs, with one time, up to the stop."""

import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import wait_until
from test_detection_delivery import milliseconds
from test_detection_engine import DETECTION_WAIT, EICAR, SERVED_ALERT_LOG, entries_beside_executable, served_entries
from test_detection_real_machine import AS_NOBODY, start_agent
from test_file_watch_real_tools import private_agent
from test_file_watch_unseen import engine_config, nobodys_folder, settle

AGENT_DIR = Path("/opt/zelto-flood-blackbox")
SIGNATURE_DIR = Path("/var/lib/zelto-flood-blackbox/signatures")
WATCHED = Path("/tmp/flood-watched")
NOT_ANALYSED = re.compile(r"File not analysed before shutdown: (.*)$", re.M)
# How long the stop may take at most: its bound of 5 s and the rest of the shutdown, at ten
# times the usual load.
STOP_WAIT = 60


@pytest.fixture
def agent_copy(agent_bin):
    return private_agent(agent_bin, AGENT_DIR, SIGNATURE_DIR)


@pytest.fixture
def watched():
    return nobodys_folder(WATCHED)


def indicator_paths(entries):
    return [m["matched_value"] for m in entries if m.get("ioc_id") == "filehash-001"]


def alert_log_paths():
    return indicator_paths(entries_beside_executable(AGENT_DIR / "alert.log"))


# --- a stop right after a flood -----------------------------------------------------------------

FLOOD = 6000


def test_every_file_written_before_a_stop_is_analysed_or_named_once_in_order(config_file, daemon, agent_copy,
                                                                          server, watched):
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    settle(server, watched, "first.com")
    names = [str(watched / f"flood{i:05}.com") for i in range(FLOOD)]
    for name in names:
        with open(name, "wb") as out:
            out.write(EICAR)
    stopped_at = time.monotonic()
    agent.interrupt(timeout=STOP_WAIT)
    assert time.monotonic() - stopped_at < STOP_WAIT

    analysed = set(alert_log_paths())
    named = NOT_ANALYSED.findall(agent.stdout())
    assert len(named) == len(set(named)), "a file named twice"
    assert named == sorted(named), "files named out of the order they were written"
    lost = [name for name in names if name not in analysed and name not in set(named)]
    assert not lost, f"{len(lost)} files neither analysed nor named, the first {lost[:3]}"


# --- a file's two detections stay together up to the stop ------------------------------------

PAIRS = 400
STAMPED = re.compile(r"^\[([^\]]+)\] DETECTION: ")


def stamped_beside_executable():
    """The stamps of the entries beside the executable, in order."""
    log = AGENT_DIR / "alert.log"
    text = log.read_text(errors="replace") if log.exists() else ""
    return [m.group(1) for m in map(STAMPED.match, text.splitlines()) if m]


def stamped_served():
    """(stamp, map) of each line of the served alert log, in order."""
    if not SERVED_ALERT_LOG.exists():
        return []
    lines = [json.loads(line) for line in SERVED_ALERT_LOG.read_text(errors="replace").splitlines() if line.strip()]
    return [(item["alert_timestamp"], json.loads(item["alert_data"])) for item in lines]


def file_pairs(stamped, names):
    """The files of `names` whose detections `stamped` holds, in order, checked to come as the
    file analysis followed at once by the indicator match, both with one time."""
    of_names = [(stamp, m) for stamp, m in stamped if (m.get("file_path") or m.get("matched_value")) in names]
    assert len(of_names) % 2 == 0, "a file's detections cut apart"
    files = []
    for (stamp, analysis), (next_stamp, indicator) in zip(of_names[::2], of_names[1::2]):
        assert analysis.get("signature") == "eikar-standard-test", analysis
        assert indicator.get("ioc_id") and indicator.get("matched_value") == analysis["file_path"], indicator
        assert stamp == next_stamp, "the detections of one file made at two times"
        files.append(analysis["file_path"])
    return files


def test_a_files_two_detections_stay_together_in_both_alert_logs_up_to_the_stop(config_file, daemon, agent_copy,
                                                                               server, watched):
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    settle(server, watched, "first.com")
    names = [str(watched / f"pair{i:04}.com") for i in range(PAIRS)]
    for name in names:
        with open(name, "wb") as out:
            out.write(EICAR)
    agent.interrupt(timeout=STOP_WAIT)

    wanted = set(names)
    served = stamped_served()
    served_files = file_pairs(served, wanted)
    # The entries beside the executable: the same files, in the same order, with the times of
    # their served lines.
    beside = list(zip(stamped_beside_executable(), entries_beside_executable(AGENT_DIR / "alert.log")))
    assert file_pairs(beside, wanted) == served_files
    served_times = [s for s, m in served if (m.get("file_path") or m.get("matched_value")) in wanted]
    beside_times = [s for s, m in beside if (m.get("file_path") or m.get("matched_value")) in wanted]
    assert beside_times == served_times
    assert served_files == sorted(served_files), "files recorded out of the order they were written"
    named = set(NOT_ANALYSED.findall(agent.stdout()))
    lost = [name for name in names if name not in set(served_files) and name not in named]
    assert not lost, f"{len(lost)} files neither recorded nor named, the first {lost[:3]}"


# --- files left to the engine's task keep their place ---------------------------------------

SMALL_AFTER = 8


# Files of these sizes are not read on the watch thread: the engine's task reads them, the
# first for its record's digests too (the watch reads no file of 1 MiB or more), the second
# without them (a record of a file of 10 MiB or more carries none).
@pytest.mark.parametrize("size", [2 * 1024 * 1024, 10 * 1024 * 1024], ids=["digests_left", "no_digests"])
def test_the_alert_logs_keep_the_order_the_files_were_written_in(config_file, daemon, agent_copy, server, watched,
                                                                 size):
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    settle(server, watched, "first.com")
    served_before = len(served_entries())
    # Random content scores high with the heuristic: the large file's one detection.
    large = watched / "large.bin"
    large.write_bytes(os.urandom(size))
    small = [str(watched / f"after{i}.com") for i in range(SMALL_AFTER)]
    for name in small:
        with open(name, "wb") as out:
            out.write(EICAR)

    def in_order(entries):
        large_at = [i for i, m in enumerate(entries) if "heuristic_confidence" in m]
        small_at = [i for i, m in enumerate(entries) if m.get("matched_value") in small]
        return large_at, small_at

    def all_recorded():
        logs = (entries_beside_executable(AGENT_DIR / "alert.log"), served_entries()[served_before:])
        return all(len(large_at) == 1 and len(small_at) == SMALL_AFTER
                   for large_at, small_at in map(in_order, logs)) and logs

    logs = wait_until(all_recorded, timeout=DETECTION_WAIT, message="the large file and the small ones in both logs")
    for entries in logs:
        large_at, small_at = in_order(entries)
        assert large_at[0] < min(small_at), "a file written later was recorded before the large one"
        assert [entries[i]["matched_value"] for i in small_at] == small


# --- a flood of names of one large file -------------------------------------------------------

LINKS = 3000
# On an idle machine the file written after the flood is recorded within 2 s of its close (its
# 3,000 names are judged first, from one read); reading every name took minutes. The bound is
# that promise at ten times the usual load, with as much again to spare (on two CPUs kept busy
# by other work it took up to 16 s). It is measured by the daemon's own record: the time stamp
# of the file's entry in the alert log, against the moment its writer closed it, so that neither
# the test's reading of the log nor its polling counts.
NEXT_FILE_PROMISE = 2.0
NEXT_FILE_BOUND = 2 * 10 * NEXT_FILE_PROMISE
# The wait for the entry lies above the bound, so that a late entry fails on its time.
NEXT_FILE_WAIT = NEXT_FILE_BOUND + 30.0
# The second user makes one large file and many names of it (no disk space needed), then
# writes one small file and reports when it was closed (the wall clock, which the alert log's
# time stamps follow).
LINK_FLOOD = """
import os, sys, time
staging, watched, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[5])
source = os.path.join(staging, "large.bin")
with open(source, "wb") as out:
    out.write(os.urandom(size))
for i in range(count):
    os.link(source, os.path.join(watched, f"link{i:05}.bin"))
with open(os.path.join(watched, "next.com"), "wb") as out:
    out.write(bytes.fromhex(sys.argv[4]))
print(time.time(), flush=True)
"""


# The file of many names: two that the engine reads (10 MiB, whose record carries no digests,
# and one just below, whose digests the engine puts in the record), and one just below 1 MiB,
# which the watch thread reads itself.
@pytest.mark.parametrize("size", [10 * 1024 * 1024, 10 * 1024 * 1024 - 4096, 1024 * 1024 - 4096],
                         ids=["engine_read", "engine_read_digests_in_record", "watch_read"])
def test_the_next_file_after_a_flood_of_links_is_analysed_within_two_seconds(config_file, daemon, agent_copy,
                                                                             server, watched, size):
    staging = nobodys_folder(Path("/tmp/flood-staging"))
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    settle(server, watched, "first.com")
    done = subprocess.run([*AS_NOBODY, sys.executable, "-c", LINK_FLOOD, str(staging), str(watched), str(LINKS),
                           EICAR.hex(), str(size)], check=True, timeout=120, capture_output=True, text=True)
    written_at = float(done.stdout.split()[0])
    target = str(watched / "next.com")
    # A look for the name in the log's text, cheap beside parsing its thousands of entries: the
    # test takes little of the CPU time that the daemon needs.
    mention = json.dumps(target).encode()
    log = AGENT_DIR / "alert.log"
    wait_until(lambda: log.exists() and mention in log.read_bytes(), timeout=NEXT_FILE_WAIT, interval=0.2,
               message="the detection of the file written after the flood")
    wait_until(lambda: target in alert_log_paths(), timeout=DETECTION_WAIT,
               message="the whole entry of the file written after the flood")
    stamps = stamped_beside_executable()
    entries = entries_beside_executable(log)
    next_at = [i for i, m in enumerate(entries) if m.get("matched_value") == target][0]
    took = milliseconds(stamps[next_at]) / 1000 - written_at
    assert took < NEXT_FILE_BOUND, f"the file written after the flood took {took:.1f} s"
    # Every name was judged under its own name, before the file written after them.
    assert sum(1 for m in entries[:next_at] if "heuristic_confidence" in m) == LINKS


# --- a file left at the stop both in the engine's queue and in the watch's ---------------------

# Large files (read by the engine's task, not on the watch thread) keep the engine busy past
# the stop's bound: its queue is full, and the watch holds the rest. Sparse, they take no space.
LARGE_FILES = 3000
LARGE = 10 * 1024 * 1024
# The first file is written again after every so many others: some of its events wait in the
# engine's queue at the stop, others in the watch's.
WRITTEN_AGAIN_EVERY = 10


def test_a_file_left_both_to_the_engine_and_in_the_watch_is_named_once(config_file, daemon, agent_copy, server,
                                                                       watched):
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    settle(server, watched, "first.com")
    again = watched / "again.bin"
    with open(again, "wb") as out:
        out.truncate(LARGE)
    for i in range(LARGE_FILES):
        with open(watched / f"large{i:05}.bin", "wb") as out:
            out.truncate(LARGE)
        if i % WRITTEN_AGAIN_EVERY == 0:
            with open(again, "r+b") as out:
                out.write(b"x")
    agent.interrupt(timeout=STOP_WAIT)

    named = NOT_ANALYSED.findall(agent.stdout())
    assert named.count(str(again)) == 1, f"the file written again named {named.count(str(again))} times"
    assert len(named) == len(set(named)), "a file named twice"
