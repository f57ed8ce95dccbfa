"""The file watch's memory beside a local user who fills a watched folder with files of very
long names, with the real daemon, the fake server and a second user (nobody): thousands of
harmless files in a folder 240 levels deep (names of some 60 KB each) leave the daemon's
resident size, read from /proc, under its bound at every moment: what waits in the watch's
queue keeps a name per file, not a whole path. Files of such names held open by their writer
are reported, not lost, while the paths kept of the files awaited stay within their bound."""

import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_detection_engine import EICAR
from test_detection_real_machine import AS_NOBODY, start_agent
from test_file_watch_unseen import agent_copy, engine_config, hits, nobodys_folder, nobody_writes, wait_for_hit  # noqa: F401

WATCHED = Path("/tmp/memory-watched")
LEVELS = 240
# A tree far deeper still: its folders' paths, kept whole, would take hundreds of MB.
DEEPER_LEVELS = 1000
COMPONENT = 250
# The daemon's bound, in KiB, at any moment of the flood and after it.
MOST_RESIDENT_KIB = 128 * 1024
FLOOD_WAIT = 240

# Makes (or enters) a folder `levels` deep below the given one (each name `width` characters
# long, reached step by step since the whole path is far longer than one call takes), then
# `count` small harmless files in it. With "held", each file is left open once written and
# one more, "held.com", holds the test file; the files are closed once the standard input is.
DEEP_FILES = """
import os, sys
levels, width, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
held = len(sys.argv) > 5 and sys.argv[5] == "held"
os.chdir(sys.argv[4])
for level in range(levels):
    name = f"{level:03d}".ljust(width, "d")
    os.makedirs(name, exist_ok=True)
    os.chdir(name)
kept = []
for i in range(count):
    out = open(f"harmless{i}.txt", "wb", buffering=0)
    out.write(b"nothing to see %d\\n" % i)
    if held:
        kept.append(out)
    else:
        out.close()
if held:
    out = open("held.com", "wb", buffering=0)
    out.write(bytes.fromhex(sys.argv[6]))
    kept.append(out)
    print("ready", flush=True)
    sys.stdin.read()
"""


def deep_folder(watched):
    return Path(watched, *(f"{level:03d}".ljust(COMPONENT, "d") for level in range(LEVELS)))


# Writes one file with the given content into the innermost of the folders that DEEP_FILES made.
DEEP_MARKER = """
import os, sys
levels, width = int(sys.argv[1]), int(sys.argv[2])
os.chdir(sys.argv[3])
for level in range(levels):
    os.chdir(f"{level:03d}".ljust(width, "d"))
with open(sys.argv[4], "wb") as out:
    out.write(bytes.fromhex(sys.argv[5]))
"""


def wait_for_the_folders_watched(server, watched):
    """Writes the test file into the innermost of the folders made before and waits for its
    detection: the watch takes changes in order, so by then it watches every one of them."""
    name = "folders-watched.com"
    subprocess.run([*AS_NOBODY, sys.executable, "-c", DEEP_MARKER, str(LEVELS), str(COMPONENT), str(watched), name,
                    EICAR.hex()], check=True, timeout=60)
    wait_for_hit(server, deep_folder(watched) / name, timeout=FLOOD_WAIT)


@pytest.fixture
def watched():
    """The watched folder, the second user's; removed after the test by a tool that goes as
    deep as the folders do."""
    folder = nobodys_folder(WATCHED)
    yield folder
    subprocess.run(["rm", "-rf", str(folder)], check=False, timeout=120)


def memory_kib(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return {key: int(value) for key, value in re.findall(r"^(VmRSS|VmHWM):\s+(\d+) kB", status, re.M)}


# The files come at once with their folders (the watch finds most of them by listing the new
# folders), or into folders made and watched before, more of them than the kernel's queue of
# events holds (the watch walks the trees for what it lost); or a few come at once with the
# folders of a tree four times as deep (each folder's path some 250 KB).
@pytest.mark.parametrize("folders, files, levels",
                         [("made_with_the_files", 4000, LEVELS), ("made_before", 16384, LEVELS),
                          ("made_with_the_files", 500, DEEPER_LEVELS)],
                         ids=["made_with_the_files", "made_before", "a_thousand_levels_deep"])
def test_files_of_very_long_names_leave_the_daemon_small(config_file, daemon, agent_copy, server, watched, folders,
                                                         files, levels):
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    if folders == "made_before":
        subprocess.run([*AS_NOBODY, sys.executable, "-c", DEEP_FILES, str(levels), str(COMPONENT), "0", str(watched)],
                       check=True, timeout=60)
        wait_for_the_folders_watched(server, watched)
    maker = subprocess.Popen([*AS_NOBODY, sys.executable, "-c", DEEP_FILES, str(levels), str(COMPONENT), str(files),
                              str(watched)])
    peak = 0
    try:
        while maker.poll() is None:
            peak = max(peak, memory_kib(agent.pid)["VmRSS"])
            assert peak < MOST_RESIDENT_KIB, f"the daemon grew to {peak} KiB while the files were made"
            time.sleep(0.2)
        assert maker.returncode == 0
        # The watch takes changes in order: once a file written after the flood is detected,
        # every file of the flood has been judged.
        marker = watched / "after-the-flood.com"
        nobody_writes(marker, EICAR)
        wait_for_hit(server, marker, timeout=FLOOD_WAIT)
    finally:
        if maker.poll() is None:
            maker.kill()
            maker.wait(timeout=30)
    memory = memory_kib(agent.pid)
    assert memory["VmHWM"] < MOST_RESIDENT_KIB, f"the daemon's resident size peaked at {memory['VmHWM']} KiB"
    assert memory["VmRSS"] < MOST_RESIDENT_KIB, f"the daemon holds {memory['VmRSS']} KiB after the flood"


# Files held open by their writer after a write, each awaited until its writes pause: past
# the bound of the paths kept, they are reported at once, and the one with the test file is
# detected while still open.
HELD = 2000


def test_files_of_very_long_names_held_open_are_reported_and_leave_the_daemon_small(config_file, daemon,
                                                                                    agent_copy, server, watched):
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    # The folders are watched before the files come: each file is seen by its own events.
    subprocess.run([*AS_NOBODY, sys.executable, "-c", DEEP_FILES, str(LEVELS), str(COMPONENT), "0", str(watched)],
                   check=True, timeout=60)
    wait_for_the_folders_watched(server, watched)
    maker = subprocess.Popen([*AS_NOBODY, sys.executable, "-c", DEEP_FILES, str(LEVELS), str(COMPONENT), str(HELD),
                              str(watched), "held", EICAR.hex()], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    peak = 0
    try:
        assert maker.stdout.readline().strip() == b"ready"
        held = deep_folder(watched) / "held.com"
        deadline = time.monotonic() + FLOOD_WAIT
        while not hits(server, held):
            peak = max(peak, memory_kib(agent.pid)["VmRSS"])
            assert peak < MOST_RESIDENT_KIB, f"the daemon grew to {peak} KiB with the files held open"
            assert time.monotonic() < deadline, "the file held open was not detected"
            time.sleep(0.2)
        marker = watched / "after-the-flood.com"
        nobody_writes(marker, EICAR)
        wait_for_hit(server, marker, timeout=FLOOD_WAIT)
        peak = memory_kib(agent.pid)["VmHWM"]
    finally:
        maker.stdin.close()
        maker.wait(timeout=60)
    assert peak < MOST_RESIDENT_KIB, f"the daemon's resident size peaked at {peak} KiB with the files held open"
    assert memory_kib(agent.pid)["VmRSS"] < MOST_RESIDENT_KIB
