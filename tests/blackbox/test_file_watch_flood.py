"""The file watch under a flood of files and at a stop, with the real daemon and the fake
server: every file written before a stop is analysed or named in the log, once and in order;
the alert logs keep the order in which the files were written, whichever path analysed them
(a large file read by the engine's task, the small ones after it on the watch thread)."""

import os
import re
import time
from pathlib import Path

import pytest

from conftest import wait_until
from test_detection_engine import DETECTION_WAIT, EICAR, entries_beside_executable, served_entries
from test_detection_real_machine import start_agent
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


# --- files left to the engine's task keep their place ---------------------------------------

SMALL_AFTER = 8
# A file of this size is not read on the watch thread: the engine's task reads it.
LARGE = 10 * 1024 * 1024


def test_the_alert_logs_keep_the_order_the_files_were_written_in(config_file, daemon, agent_copy, server, watched):
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    settle(server, watched, "first.com")
    served_before = len(served_entries())
    # Random content scores high with the heuristic: the large file's one detection.
    large = watched / "large.bin"
    large.write_bytes(os.urandom(LARGE))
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
