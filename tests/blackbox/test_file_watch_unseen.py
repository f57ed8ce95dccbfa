"""The file watch beside a local user who wants a file to go unseen, with the real daemon, the
fake server and a second user (nobody) using real tools: a name made by a hard link (its first
name removed at once, or a file made with O_TMPFILE and linked in while still open) is
analysed; a same-size rewrite within the second on a volume of whole-second times is
detected; a file already judged is checked against a hash list that came later; a name that
raises the verdict is judged under it though the content was judged before."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import wait_until, wait_until_settled
from test_detection_engine import AGENT_ID, DETECTION_WAIT, EICAR, entries_beside_executable, served_entries, submitted
from test_detection_real_machine import AS_NOBODY, HASH_LIST_PATH, start_agent
from test_file_watch_real_tools import private_agent

AGENT_DIR = Path("/opt/zelto-unseen-blackbox")
SIGNATURE_DIR = Path("/var/lib/zelto-unseen-blackbox/signatures")
# Folders of the second user in the sandbox's /tmp: a watched one, and one beside it on the
# same file system that is not watched.
WATCHED = Path("/tmp/unseen-watched")
STAGING = Path("/tmp/unseen-staging")
NOBODY = 65534


@pytest.fixture
def agent_copy(agent_bin):
    return private_agent(agent_bin, AGENT_DIR, SIGNATURE_DIR)


@pytest.fixture
def watched():
    return nobodys_folder(WATCHED)


@pytest.fixture
def staging():
    return nobodys_folder(STAGING)


def nobodys_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir()
    os.chown(path, NOBODY, NOBODY)
    return path


def engine_config(monitor_paths, av=None):
    settings = {"signature_path": str(SIGNATURE_DIR)}
    settings.update(av or {})
    return {"agent": {"server_url": "http://127.0.0.1:50051", "agent_id": AGENT_ID},
            "telemetry": {"collect_files": True, "monitor_paths": monitor_paths},
            "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
            "av": settings}


def as_nobody(*command, **options):
    return subprocess.run([*AS_NOBODY, *map(str, command)], check=True, timeout=60, **options)


def nobody_writes(path, content):
    as_nobody(sys.executable, "-c", "import sys; open(sys.argv[1], 'wb').write(bytes.fromhex(sys.argv[2]))",
              path, content.hex())


def hits(server, path, rule="filehash-001"):
    return [d for d in submitted(server)
            if d["map"].get("ioc_id") == rule and d["map"].get("matched_value") == str(path)]


def wait_for_hit(server, path, rule="filehash-001", timeout=DETECTION_WAIT):
    return wait_until(lambda: hits(server, path, rule), timeout=timeout,
                      message=f"the detection {rule} of {path}\n{[d['map'] for d in submitted(server)]}")


def analyses(server, detection):
    """The file-analysis detections equal to the given one; the file's path is left out of the
    comparison, since it names whichever name was judged."""
    return [d for d in submitted(server)
            if {key: value for key, value in d["map"].items() if key != "file_path"} == detection]


SIGNATURE = {"signature": "eikar-standard-test"}


def settle(server, watched, name):
    """A file of the second user's, written last and waited for: the watch takes changes in
    order, so every change made before it has been judged once it is detected."""
    marker = watched / name
    nobody_writes(marker, EICAR)
    wait_for_hit(server, marker)


# --- a name that appears by a hard link -------------------------------------------------------

LINKS = 24

# Large files, all closed at once just before, keep the watch busy, so that it looks at each
# linked name only after its first name is gone, as it would on a loaded machine.
BUSY_FILES = 16
LINK_AND_REMOVE = """
set -e
staging="$1"; watched="$2"; count="$3"; then_chmod="$4"; busy="$5"
i=0
while [ "$i" -lt "$busy" ]; do
    head -c 10000000 /dev/urandom > "$watched/busy$i.bin" &
    i=$((i + 1))
done
wait
i=0
while [ "$i" -lt "$count" ]; do
    cp "$staging/source.bin" "$staging/s$i"
    ln "$staging/s$i" "$watched/linked$i.com"
    rm "$staging/s$i"
    if [ "$then_chmod" = yes ]; then chmod 600 "$watched/linked$i.com"; fi
    i=$((i + 1))
done
"""

# Writes each file into an unnamed file of the watched folder and links it in under its name
# while still holding it open for writing; then keeps them all open.
TMPFILE_LINKED_IN = """
import os, sys, time
watched, count, content = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
root = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
held = []
for i in range(count):
    fd = os.open(watched, os.O_TMPFILE | os.O_WRONLY, 0o644)
    os.write(fd, content)
    # linkat with AT_SYMLINK_FOLLOW, the way to give an unnamed file a name.
    os.link(f"/proc/self/fd/{fd}", os.path.join(watched, f"linked{i}.com"), src_dir_fd=root, follow_symlinks=True)
    held.append(fd)
print("linked", flush=True)
time.sleep(float(sys.argv[4]))
"""
HOLD_SECONDS = 40


@pytest.mark.parametrize("way", ["ln_then_rm", "ln_rm_then_chmod", "tmpfile_linked_in_while_open"])
def test_every_name_linked_into_a_watched_folder_is_analysed(config_file, daemon, agent_copy, server, watched,
                                                             staging, way):
    source = staging / "source.bin"
    source.write_bytes(EICAR)
    os.chown(source, NOBODY, NOBODY)
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    names = [watched / f"linked{i}.com" for i in range(LINKS)]
    holder = None
    if way == "tmpfile_linked_in_while_open":
        holder = subprocess.Popen([*AS_NOBODY, sys.executable, "-c", TMPFILE_LINKED_IN, str(watched), str(LINKS),
                                   EICAR.hex(), str(HOLD_SECONDS)], stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "linked"
    else:
        as_nobody("/bin/sh", "-c", LINK_AND_REMOVE, "sh", staging, watched, LINKS,
                  "yes" if way == "ln_rm_then_chmod" else "no", BUSY_FILES)
    try:
        wait_until(lambda: all(hits(server, name) for name in names), timeout=DETECTION_WAIT,
                   message=f"a detection of each linked name\n{[d['map'] for d in submitted(server)]}")
        if holder is not None:
            assert holder.poll() is None, "the writer had closed its files before their detection"
    finally:
        if holder is not None:
            holder.kill()
            holder.wait(timeout=30)


# --- a volume of whole-second times ------------------------------------------------------------

HARMLESS = b"h" * len(EICAR)
# Writes what it is told (a path and "harmless" or "eicar" per line) and answers with the file's
# modification time in nanoseconds.
REWRITER = """
import os, sys
content = {"harmless": bytes.fromhex(sys.argv[1]), "eicar": bytes.fromhex(sys.argv[2])}
for line in sys.stdin:
    path, kind = line.split()
    with open(path, "wb") as out:
        out.write(content[kind])
    print(os.stat(path).st_mtime_ns, flush=True)
"""
WANTED_TRIALS = 3
MOST_TRIALS = 40


@pytest.fixture
def whole_second_volume(watched, tmp_path):
    """A small ext2 volume with 128-byte inodes (times in whole seconds), mounted in the
    watched folder and open to the second user."""
    image = tmp_path / "volume.img"
    mount_point = watched / "volume"
    mount_point.mkdir()
    with open(image, "wb") as out:
        out.truncate(8 << 20)
    subprocess.run(["/usr/sbin/mkfs.ext2", "-q", "-F", "-I", "128", str(image)], check=True, timeout=60,
                   capture_output=True)
    subprocess.run(["/usr/bin/mount", "-o", "loop", str(image), str(mount_point)], check=True, timeout=60)
    try:
        os.chmod(mount_point, 0o1777)
        yield mount_point
    finally:
        subprocess.run(["/usr/bin/umount", str(mount_point)], timeout=60)


def wait_for_second_start():
    time.sleep(1.02 - time.time() % 1.0)


def test_a_same_size_rewrite_within_the_second_is_detected_on_a_volume_of_whole_seconds(
        config_file, daemon, agent_copy, server, watched, whole_second_volume):
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    rewriter = subprocess.Popen([*AS_NOBODY, sys.executable, "-c", REWRITER, HARMLESS.hex(), EICAR.hex()],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def write(path, kind):
        rewriter.stdin.write(f"{path} {kind}\n")
        rewriter.stdin.flush()
        return int(rewriter.stdout.readline())

    try:
        valid = 0
        for trial in range(MOST_TRIALS):
            if valid == WANTED_TRIALS:
                break
            # The name alone is a dropped executable under /tmp: the harmless content's
            # judgement is seen, and the EICAR content's signature comes on top.
            target = whole_second_volume / f"rewrite{trial}.exe"
            signatures = len(analyses(server, SIGNATURE))
            wait_for_second_start()
            first = write(target, "harmless")
            wait_for_hit(server, target, rule="behavioral-dropper-001")
            # Rewritten within the same second, or the trial does not count.
            if time.time() - first / 1e9 > 0.9:
                continue
            second = write(target, "eicar")
            if second != first:
                continue
            assert os.stat(target).st_size == len(HARMLESS)
            valid += 1
            wait_until(lambda: len(analyses(server, SIGNATURE)) > signatures, timeout=DETECTION_WAIT,
                       message=f"the signature detection of {target}, rewritten within the second")
        assert valid == WANTED_TRIALS, f"only {valid} rewrites within one second in {MOST_TRIALS} trials"
    finally:
        rewriter.stdin.close()
        rewriter.wait(timeout=30)


# --- a hash list that comes after the file was judged ------------------------------------------

LOADED = "Loaded {} file hashes into memory for O(1) lookup"
# Opens the file for appending and closes it without writing: the watch sees a close after
# writing, and the file stays exactly as it was.
OPEN_FOR_APPEND = "import sys; open(sys.argv[1], 'ab').close()"


def hash_list(*digests):
    return {"method": "GET", "path": HASH_LIST_PATH, "status": 200, "gzip": True, "times": 1,
            "body": json.dumps([{"sha256": digest, "name": "sample"} for digest in digests])}


@pytest.mark.parametrize("touch", ["open_for_append", "same_bytes_again"])
def test_a_file_judged_before_a_hash_list_update_is_checked_against_the_new_list(
        config_file, daemon, agent_copy, server, watched, touch):
    content = b"nothing the built-in rules know about\n" * 3
    digest = hashlib.sha256(content).hexdigest()
    server.script(hash_list("ab" * 32))
    config = engine_config([str(watched)], {"update_interval_seconds": 1})
    agent = start_agent(config_file, daemon, agent_copy, config, watched)
    agent.wait_for_line(re.escape(LOADED.format(1)), timeout=DETECTION_WAIT)

    target = watched / "report.txt"
    nobody_writes(target, content)
    # Looked at again once its times lie well in the past: that judgement is trusted.
    wait_until_settled(target)
    as_nobody(sys.executable, "-c", OPEN_FOR_APPEND, target)
    settle(server, watched, "settled-before.com")
    assert hits(server, target, rule=f"hash-{digest}") == []

    server.script(hash_list("ab" * 32, digest))
    agent.wait_for_line(re.escape(LOADED.format(2)), timeout=DETECTION_WAIT)
    if touch == "open_for_append":
        as_nobody(sys.executable, "-c", OPEN_FOR_APPEND, target)
    else:
        nobody_writes(target, content)
    wait_for_hit(server, target, rule=f"hash-{digest}")


# --- a name that raises the verdict ---------------------------------------------------------------

def test_a_move_to_a_backup_name_that_raises_the_score_is_reported(config_file, daemon, agent_copy, server, watched):
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    library = watched / "libx.so"
    # A library's name scores 0.5, which is not reported; the same content under a name that
    # still holds ".so" in a folder of /tmp scores 0.9.
    nobody_writes(library, b"not really a library\n")
    settle(server, watched, "settled.com")
    assert [d["map"] for d in submitted(server) if "heuristic_confidence" in d["map"]] == []
    as_nobody("mv", library, watched / "libx.so.bak")
    raised = {"heuristic_confidence": "0.9"}
    wait_until(lambda: analyses(server, raised), timeout=DETECTION_WAIT,
               message=f"the heuristic detection of libx.so.bak\n{[d['map'] for d in submitted(server)]}")
    # Recorded in both alert logs, as every detection is.
    named = {**raised, "file_path": str(watched / "libx.so.bak")}
    assert named in served_entries()
    assert named in entries_beside_executable(AGENT_DIR / "alert.log")
