"""The agent log's folders and a full disk: a folder that another user could steer (one of
theirs, one that others may write, a link planted where others may write) is not used, and
the daemon runs on with its lines on standard output and one line on standard error; on a
full disk the day file keeps one event per line."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import fill, remove, wait_until


START_WAIT = 30.0
STARTED = r"Agent started successfully\. All modules running\.$"
STOPPED = "Agent stopped gracefully."
NOBODY = 65534
ROOT_ONLY = Path("/var/log/zelto-root-only")
SCRATCH = Path("/var/log/zelto-folders")
FULL = Path("/var/log/zelto-full")
# The start of one event's line: time stamp, level, target.
EVENT_START = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (?: INFO| WARN|ERROR) zelto_agent"


@pytest.fixture(autouse=True)
def clean_state():
    for path in (ROOT_ONLY, SCRATCH):
        remove(path)
    ROOT_ONLY.mkdir(mode=0o700)
    SCRATCH.mkdir(mode=0o755)
    yield
    for path in (ROOT_ONLY, SCRATCH):
        remove(path)


def folder(path, mode, owner=0):
    path.mkdir(parents=True)
    path.chmod(mode)
    os.chown(path, owner, owner)
    return path


def link_in_a_folder_of_another_user():
    """A user's folder whose `logs` entry links to a folder only root may use."""
    theirs = folder(SCRATCH / "theirs", 0o755, NOBODY)
    (theirs / "logs").symlink_to(ROOT_ONLY)
    return theirs / "logs", f"{theirs} belongs to user {NOBODY}"


def folder_that_others_may_write():
    shared = folder(SCRATCH / "shared", 0o777)
    return shared / "logs", f"{shared} may be written by other users"


def link_in_a_sticky_folder():
    sticky = folder(SCRATCH / "sticky", 0o1777)
    (sticky / "logs").symlink_to(ROOT_ONLY)
    return sticky / "logs", f"{sticky}/logs is a symbolic link; it is not followed"


def log_folder_that_others_may_write():
    return folder(SCRATCH / "open", 0o1777), f"{SCRATCH}/open may be written by other users"


@pytest.mark.parametrize("prepare", [
    pytest.param(link_in_a_folder_of_another_user, id="link-in-a-folder-of-another-user"),
    pytest.param(folder_that_others_may_write, id="folder-others-may-write"),
    pytest.param(link_in_a_sticky_folder, id="link-in-a-sticky-folder"),
    pytest.param(log_folder_that_others_may_write, id="log-folder-others-may-write"),
])
def test_a_log_folder_that_others_could_steer_is_not_used(config_file, daemon, prepare):
    log_dir, reason = prepare()
    config_file({"logging": {"file_path": str(log_dir / "agent.log")}})
    agent = daemon()
    agent.wait_for_line(STARTED, timeout=START_WAIT)
    assert agent.interrupt(timeout=30.0) == 0, agent.output()

    errors = agent.stderr().splitlines()
    written = [line for line in errors if line.startswith("Couldn't create writer for logs: ")]
    assert len(written) == 1 and reason in written[0], agent.output()
    assert STOPPED in agent.stdout(), "standard output has every line"
    assert list(ROOT_ONLY.iterdir()) == [], "nothing was created in the folder the link points at"
    day_files = [p for p in SCRATCH.rglob("agent.log*") if not p.is_symlink()]
    assert day_files == [], f"day files were written: {day_files}"


# ---------------------------------------------------------------------------------------
# A full disk


# The telemetry cycle logs some hundred bytes each second: enough to fill a block's rest many
# times over.
FULL_WAIT = 120.0


def day_file_lines():
    lines = []
    for path in sorted(FULL.glob("agent.log.*")):
        lines.extend(path.read_text(errors="replace").split("\n"))
    return lines


def test_on_a_full_disk_the_day_file_keeps_one_event_per_line(config_file, daemon):
    remove(FULL)
    FULL.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "zelto-full", str(FULL)], check=True)
    try:
        # The telemetry cycle, every second against a server that is not there, logs a few
        # lines each time.
        config_file({"agent": {"server_url": "http://127.0.0.1:9"},
                     "telemetry": {"enabled": True, "batch_interval_seconds": 1, "collect_processes": False,
                                   "collect_network": False, "collect_services": False, "collect_files": False,
                                   "collect_logs": False},
                     "logging": {"file_path": str(FULL / "agent.log")}})
        agent = daemon()
        agent.wait_for_line(STARTED, timeout=START_WAIT)
        wait_until(lambda: any("Collecting telemetry data" in line for line in day_file_lines()), timeout=20.0,
                   message="the telemetry cycle in the day file")

        filler = fill(FULL)
        # The lines fill what is left of the day file's last page; one of them is cut there.
        # Once the file ends at a block's end, nothing more fits.
        block = os.statvfs(FULL).f_bsize
        wait_until(lambda: sorted(FULL.glob("agent.log.*"))[-1].stat().st_size % block == 0, timeout=FULL_WAIT,
                   message="the day file's last block filled")
        filler.unlink()
        before = len(day_file_lines())
        wait_until(lambda: len(day_file_lines()) >= before + 6, timeout=20.0,
                   message="new lines after the space came back")
        assert agent.interrupt(timeout=30.0) == 0, agent.output()

        lines = day_file_lines()
        merged = [line for line in lines if re.search(EVENT_START, line[1:])]
        assert merged == [], f"lines that carry more than one event: {merged}"
        assert any("Collecting telemetry data" in line for line in lines[before:]), lines[before:]
    finally:
        subprocess.run(["umount", "-l", str(FULL)], check=False)
        remove(FULL)
