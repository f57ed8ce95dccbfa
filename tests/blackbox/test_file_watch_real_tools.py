"""The file watch against real tools, with the real daemon and the fake server: a file deep
in a tree nested past the system's path limit is detected; a file written and kept open is
analysed once its writes pause, and not again at its close; files that cp -r, cp -a, git
clone, git checkout or an editor's save make are analysed once each; the paths of the
removed and back lines are escaped."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import install_agent, wait_until
from test_detection_engine import AGENT_ID, DETECTION_WAIT, EICAR, START_WAIT, WATCH, submitted
from test_detection_real_machine import start_agent, write

# A private copy of the daemon and hash-list folder, so that these tests share nothing with others.
AGENT_DIR = Path("/opt/zelto-file-watch-blackbox")
SIGNATURE_DIR = Path("/var/lib/zelto-file-watch-blackbox/signatures")

# Long enough for a process that holds its file open to outlast the pause and the analysis
# many times over, even on a loaded machine.
HOLD_SECONDS = 15
GIT = "/usr/bin/git"


def private_agent(agent_bin, agent_dir, signature_dir):
    """A copy of the daemon in `agent_dir` with no alert log beside it, and an empty hash-list
    folder, so that a test file shares nothing with others."""
    target = install_agent(agent_bin, agent_dir)
    alert_log = agent_dir / "alert.log"
    if alert_log.exists():
        alert_log.unlink()
    shutil.rmtree(signature_dir, ignore_errors=True)
    signature_dir.mkdir(parents=True)
    return target


@pytest.fixture
def agent_copy(agent_bin):
    return private_agent(agent_bin, AGENT_DIR, SIGNATURE_DIR)


def engine_config(monitor_paths):
    return {"agent": {"server_url": "http://127.0.0.1:50051", "agent_id": AGENT_ID},
            "telemetry": {"collect_files": True, "monitor_paths": monitor_paths},
            "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
            "av": {"signature_path": str(SIGNATURE_DIR)}}


def indicator_hits(server, path):
    return [d for d in submitted(server)
            if d["map"].get("ioc_id") == "filehash-001" and d["map"].get("matched_value") == str(path)]


def wait_for_hit(server, path, timeout=DETECTION_WAIT):
    return wait_until(lambda: indicator_hits(server, path), timeout=timeout,
                      message=f"the indicator detection of {path}\n{[d['map'] for d in submitted(server)]}")


def settle(server, watched, name):
    """Writes one more file and waits for its detection at the server: the watch thread takes
    changes in order, so every change made before it has been analysed by then, and the sender
    delivers detections one at a time in the order they were made, so every detection before
    the marker's indicator match (its last) has reached the server too."""
    marker = watched / name
    write(marker, EICAR)
    wait_for_hit(server, marker)


def git(*args, cwd):
    subprocess.run([GIT, "-c", "user.name=Tester", "-c", "user.email=tester@example.invalid",
                    "-c", "init.defaultBranch=main", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_tree(root):
    """A small tree of files that the detection knows, in folders two levels deep: each new
    folder is a chance for its listing to meet its own events."""
    (root / "lib" / "deeper").mkdir(parents=True)
    files = [root / "a.com", root / "lib" / "b.com", root / "lib" / "deeper" / "c.com"]
    for i in range(6):
        (root / f"part{i}" / "inner").mkdir(parents=True)
        files.append(root / f"part{i}" / "inner" / f"d{i}.com")
    for path in files:
        write(path, EICAR)
    (root / "readme.txt").write_text("nothing to see\n")
    return [path.relative_to(root) for path in files]


def copy_recursive(watched, staging):
    relative = make_tree(staging / "tree")
    subprocess.run(["/usr/bin/cp", "-r", str(staging / "tree"), str(watched / "copy")], check=True, timeout=60)
    return [watched / "copy" / r for r in relative]


def copy_archive(watched, staging):
    relative = make_tree(staging / "tree")
    subprocess.run(["/usr/bin/cp", "-a", str(staging / "tree"), str(watched / "copy")], check=True, timeout=60)
    return [watched / "copy" / r for r in relative]


def clone(watched, staging):
    relative = make_tree(staging / "repo")
    git("init", "-q", ".", cwd=staging / "repo")
    git("add", "-A", cwd=staging / "repo")
    git("commit", "-q", "-m", "samples", cwd=staging / "repo")
    git("clone", "-q", str(staging / "repo"), str(watched / "clone"), cwd=staging)
    return [watched / "clone" / r for r in relative]


def checkout(watched, staging):
    repo = staging / "repo"
    repo.mkdir()
    (repo / "readme.txt").write_text("start\n")
    git("init", "-q", ".", cwd=repo)
    git("add", "-A", cwd=repo)
    git("commit", "-q", "-m", "start", cwd=repo)
    git("checkout", "-q", "-b", "samples", cwd=repo)
    relative = make_tree(repo / "added")
    git("add", "-A", cwd=repo)
    git("commit", "-q", "-m", "samples", cwd=repo)
    git("checkout", "-q", "main", cwd=repo)
    git("clone", "-q", str(repo), str(watched / "work"), cwd=staging)
    git("checkout", "-q", "samples", cwd=watched / "work")
    return [watched / "work" / "added" / r for r in relative]


TOOLS = {"cp_r": copy_recursive, "cp_a": copy_archive, "git_clone": clone, "git_checkout": checkout}


@pytest.mark.parametrize("tool", sorted(TOOLS))
def test_files_a_tool_makes_are_analysed_once_each(config_file, daemon, agent_copy, server, watched, tmp_path,
                                                     tool):
    staging = tmp_path / "staging"
    staging.mkdir()
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    made = TOOLS[tool](watched, staging)
    for path in made:
        wait_for_hit(server, path)
    settle(server, watched, "settled.com")
    assert {str(p): len(indicator_hits(server, p)) for p in made} == {str(p): 1 for p in made}


def test_an_editor_save_that_moves_the_old_file_aside_is_analysed_once(config_file, daemon, agent_copy, server,
                                                                        watched):
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    document = watched / "notes.com"
    write(document, EICAR)
    wait_for_hit(server, document)
    # As an editor that keeps a backup saves: the original moves aside, the text is written anew.
    backup = watched / "notes.com~"
    os.rename(document, backup)
    write(document, EICAR)
    os.chmod(document, 0o644)
    settle(server, watched, "settled.com")
    assert len(indicator_hits(server, document)) == 2
    assert indicator_hits(server, backup) == []


def test_a_file_moved_to_an_executable_name_is_analysed_under_it(config_file, daemon, agent_copy, server, watched):
    # The verdict can depend on the name: a harmless-looking text renamed to an executable in a
    # folder under /tmp is a dropped executable, though its content was analysed before.
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    text = watched / "report.txt"
    write(text, b"plain words\n")
    settle(server, watched, "settled.com")
    program = watched / "report.exe"
    os.rename(text, program)

    def dropper_hits():
        return [d for d in submitted(server)
                if d["map"].get("ioc_id") == "behavioral-dropper-001" and d["map"].get("matched_value") == str(program)]

    assert wait_until(dropper_hits, timeout=DETECTION_WAIT), "the moved file was not analysed under its new name"


HOLDER = """
import sys, time
with open(sys.argv[1], "wb") as out:
    out.write(sys.argv[2].encode("latin-1"))
    out.flush()
    time.sleep(float(sys.argv[3]))
"""


def test_a_file_kept_open_is_analysed_once_its_writes_pause(config_file, daemon, agent_copy, server, watched):
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    target = watched / "held-open.com"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(target), EICAR.decode("latin-1"), str(HOLD_SECONDS)])
    try:
        wait_for_hit(server, target, timeout=HOLD_SECONDS - 3)
        assert holder.poll() is None, "the writer had closed the file before the detection"
    finally:
        holder.wait(timeout=HOLD_SECONDS + 30)
    settle(server, watched, "settled.com")
    assert len(indicator_hits(server, target)) == 1


# 60 folders of 100 characters: the file's path is over 6,000 bytes, past the 4,096 that one
# system call takes.
DEPTH = 60
NAME_LENGTH = 100


def make_deep_tree(root):
    """The folders, made one below the other through descriptors; the innermost's path."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    path = str(root)
    try:
        for level in range(DEPTH):
            name = f"{level:02}" + "d" * (NAME_LENGTH - 2)
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
            path += "/" + name
    finally:
        os.close(fd)
    return path


def write_deep(directory, name, content):
    """Writes `name` in the folder `directory`, reached a piece at a time."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in directory.strip("/").split("/"):
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
        os.write(out, content)
        os.close(out)
    finally:
        os.close(fd)


def test_a_file_in_a_tree_deeper_than_the_path_limit_is_detected(config_file, daemon, agent_copy, server, watched):
    innermost = make_deep_tree(watched)
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    write_deep(innermost, "payload.com", EICAR)
    target = innermost + "/payload.com"
    assert len(target) > 6000
    found = wait_for_hit(server, target)
    assert found[0]["file_path"] == target
    assert "Failed to watch path" not in agent.stdout()


FORGED = "2026-01-01T00:00:00.000000Z  INFO zelto_agent::telemetry::file: forged"


def test_the_removed_and_back_lines_escape_the_path(config_file, daemon, agent_copy, server, tmp_path):
    folder = tmp_path / ("line\n" + FORGED)
    folder.mkdir()
    shown = re.escape(str(tmp_path) + "/line\\n" + FORGED)
    config_file(engine_config([str(folder)]))
    agent = daemon(binary=str(agent_copy))
    agent.wait_for_line(rf"{re.escape(WATCH)}: Started real-time monitoring on: {shown}$", timeout=START_WAIT)
    folder.rmdir()
    agent.wait_for_line(rf"WARN {re.escape(WATCH)}: Monitored path removed, waiting for it to reappear: {shown}$",
                        timeout=START_WAIT)
    folder.mkdir()
    agent.wait_for_line(rf"INFO {re.escape(WATCH)}: Monitored path is back, real-time monitoring resumed on: "
                        rf"{shown}$", timeout=START_WAIT)
    assert not [line for line in agent.stdout().splitlines() if line.startswith(FORGED)]
