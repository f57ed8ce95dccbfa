"""The file watch after bursts that overflow the kernel's event queue, with the real daemon, the
fake server and real tools: cp -r of thousands of files of high entropy (as photos and archives
are) alerts each file once in both alert logs, though the walk after lost events reports them
all again; a chmod -R on them alerts nothing new; a stop right after such a burst names only
files not analysed, once each, in the order they were written. A file system mounted inside
the watched folder after start is watched, the files already in it analysed, and leaves no
watch behind once unmounted."""

import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import wait_until
from test_detection_engine import EICAR, WATCH, entries_beside_executable, served_entries
from test_detection_real_machine import start_agent
from test_file_watch_real_tools import engine_config, private_agent, settle, wait_for_hit
from test_file_watch_unseen import nobodys_folder

AGENT_DIR = Path("/opt/zelto-bursts-blackbox")
SIGNATURE_DIR = Path("/var/lib/zelto-bursts-blackbox/signatures")
WATCHED = Path("/tmp/bursts-watched")
STAGING = Path("/tmp/bursts-staging")
NOT_ANALYSED = re.compile(r"File not analysed before shutdown: (.*)$", re.M)
EVENTS_LOST = re.escape(f"ERROR {WATCH}: Watch error: FileWatchError {{ kind: EventsLost")
# Random content: the heuristic's score for high entropy.
PHOTO_BYTES = 4096
# Each file copied gives at least three events (made, written, closed): more than the kernel
# queues, so that events are lost and the walk after lost events reports the files again.
QUEUED_EVENTS = int(Path("/proc/sys/fs/inotify/max_queued_events").read_text())
PHOTOS = max(6000, QUEUED_EVENTS // 3 + 1000)
# Thousands of files read and alerted, twice over, on two busy CPUs: ten times what an idle
# machine takes.
BURST_WAIT = 240.0
STOP_WAIT = 60


@pytest.fixture
def agent_copy(agent_bin):
    return private_agent(agent_bin, AGENT_DIR, SIGNATURE_DIR)


@pytest.fixture
def watched():
    return nobodys_folder(WATCHED)


def photo_folder(name):
    """A folder of PHOTOS files of random content outside the watched folder, and their names."""
    folder = STAGING / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    names = [f"IMG_{i:05}.JPG" for i in range(PHOTOS)]
    for file_name in names:
        (folder / file_name).write_bytes(os.urandom(PHOTO_BYTES))
    return folder, names


def copy_while_stopped(agent, source, target):
    """cp -r of `source`'s files into the watched folder `target` while the daemon is stopped, as
    a daemon busy elsewhere would be: the kernel's queue overflows."""
    os.kill(agent.pid, signal.SIGSTOP)
    try:
        subprocess.run(["cp", "-r", f"{source}/.", str(target)], check=True, timeout=120)
    finally:
        os.kill(agent.pid, signal.SIGCONT)


def heuristic_paths(entries):
    return [m.get("file_path") for m in entries if "heuristic_confidence" in m]


def alerts_in_both_logs():
    return (heuristic_paths(entries_beside_executable(AGENT_DIR / "alert.log")),
            heuristic_paths(served_entries()))


def counts(paths, wanted):
    found = {}
    for path in paths:
        if path in wanted:
            found[path] = found.get(path, 0) + 1
    return found


def test_a_burst_past_the_kernels_queue_is_alerted_once_and_a_chmod_adds_nothing(config_file, daemon, agent_copy,
                                                                                  server, watched):
    photos = watched / "photos"
    photos.mkdir()
    later = watched / "later"
    later.mkdir()
    source, names = photo_folder("photos")
    second_source, second_names = photo_folder("later")
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    settle(server, watched, "first.com")

    copy_while_stopped(agent, source, photos)
    agent.wait_for_line(EVENTS_LOST, timeout=BURST_WAIT)
    wanted = {str(photos / name) for name in names}

    def all_alerted():
        return all(len(counts(paths, wanted)) == len(wanted) for paths in alerts_in_both_logs())

    wait_until(all_alerted, timeout=BURST_WAIT, interval=1.0, message="every copied file alerted in both logs")
    # Every change made before the marker has been judged once its detection is in.
    settle(server, watched, "after-copy.com")
    for paths in alerts_in_both_logs():
        twice = [path for path, n in counts(paths, wanted).items() if n != 1]
        assert not twice, f"{len(twice)} files alerted more than once, the first {sorted(twice)[:3]}"

    # Only the change time moves: the same files, contents and names raise nothing new.
    subprocess.run(["chmod", "-R", "go-r", str(photos)], check=True, timeout=60)
    settle(server, watched, "after-chmod.com")
    for paths in alerts_in_both_logs():
        again = [path for path, n in counts(paths, wanted).items() if n != 1]
        assert not again, f"{len(again)} files alerted again after chmod -R, the first {sorted(again)[:3]}"

    # A second burst, and a stop at once: what the walk after lost events reports again of the
    # files already analysed is not named as left unanalysed.
    before_second = len(agent.stdout())
    copy_while_stopped(agent, second_source, later)
    agent.wait_for_line(EVENTS_LOST, timeout=BURST_WAIT, since=before_second)
    agent.interrupt(timeout=STOP_WAIT)

    named = NOT_ANALYSED.findall(agent.stdout())
    assert len(named) == len(set(named)), "a file named twice"
    second = {str(later / name) for name in second_names}
    beside, served = alerts_in_both_logs()
    in_both = set(beside) & set(served)
    wrongly = [path for path in named if path in in_both]
    assert not wrongly, f"{len(wrongly)} files named though analysed, the first {wrongly[:3]}"
    lost = [path for path in second if path not in in_both and path not in set(named)]
    assert not lost, f"{len(lost)} files neither analysed nor named, the first {sorted(lost)[:3]}"
    # In the order they were written, as far as their times tell.
    changed = [os.stat(path).st_ctime_ns for path in named if path in second]
    assert changed == sorted(changed), "files named out of the order they were written"
    for paths in (beside, served):
        twice = [path for path, n in counts(paths, wanted | second).items() if n != 1]
        assert not twice, f"{len(twice)} files alerted more than once, the first {sorted(twice)[:3]}"


# --- a file system mounted in the watched folder after start -----------------------------------

MOUNT_STAGING = Path("/tmp/bursts-mount-staging")


def mount(*args):
    subprocess.run(["mount", *args], check=True, timeout=30)


@pytest.mark.parametrize("how", ["moved", "bound"])
def test_a_file_system_mounted_in_the_watched_folder_is_watched_until_unmounted(config_file, daemon, agent_copy,
                                                                                 server, watched, how):
    point = watched / "volume"
    point.mkdir()
    shutil.rmtree(MOUNT_STAGING, ignore_errors=True)
    MOUNT_STAGING.mkdir()
    mount("-t", "tmpfs", "-o", "size=4m", "tmpfs", str(MOUNT_STAGING))
    try:
        (MOUNT_STAGING / "already.com").write_bytes(EICAR)
        agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
        settle(server, watched, "first.com")
        # Moved there, the file system is mounted only in the watched folder; bound there, it
        # stays mounted beside it too, after its mount in the folder is gone.
        mount("--move" if how == "moved" else "--bind", str(MOUNT_STAGING), str(point))
        wait_for_hit(server, point / "already.com")
        (point / "after.com").write_bytes(EICAR)
        wait_for_hit(server, point / "after.com")

        subprocess.run(["umount", str(point)], check=True, timeout=30)
        # The folder it covered is watched again, and nothing of the file system that went away.
        (point / "covered.com").write_bytes(EICAR)
        wait_for_hit(server, point / "covered.com")
        if how == "bound":
            (MOUNT_STAGING / "stale.com").write_bytes(EICAR)
        settle(server, watched, "last.com")
        paths = [m.get("file_path") or m.get("matched_value") for m in entries_beside_executable(AGENT_DIR / "alert.log")]
        assert not [p for p in paths if p and p.endswith("stale.com")], "a file of the unmounted file system reported"
        errors = re.findall(rf"(?:WARN|ERROR) {re.escape(WATCH)}: .*", agent.stdout())
        assert not errors, errors
    finally:
        for target in (point, MOUNT_STAGING):
            subprocess.run(["umount", "-l", str(target)], capture_output=True, timeout=30)
