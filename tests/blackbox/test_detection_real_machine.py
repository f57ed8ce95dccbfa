"""Detection as it behaves on a real machine, with the real daemon and the fake server: the
daemon's own debug trace (lying in the watched /tmp and holding "eval(") raises no detections;
file names with bars, or that are not UTF-8, are detected under their full names; a watched
folder that is removed and made again is watched again; files written after a burst that
overflows the kernel's event queue, and files inside a folder moved into a watched tree, are
detected; one write gives exactly one alert line per detection in each alert log, and both
alert lines of a file are written while a slow server still holds the first detection. A file that
another user made at one of the daemon's file names (the debug trace, a day file of the agent log)
is detected under that name and under a hard link; the daemon's own files and their temporary
files (inventory, hash list, alert logs) raise nothing, and inventory leftovers of a killed run
are removed at start. Under umask 000 the alert logs are still the daemon's alone to write, and
a file at the alert log's place that anybody may write is analysed under each of its names."""

import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import install_agent, wait_until
from test_detection_engine import (AGENT_ID, DETECTION_WAIT, EICAR, SERVED_ALERT_LOG, START_WAIT, WATCH,
                                   entries_beside_executable, log_line, served_entries, submitted)

# A private copy of the daemon, so that the alert log beside it belongs to these tests.
AGENT_DIR = Path("/opt/zelto-real-machine-blackbox")
DEBUG_TRACE = Path("/tmp/agent_debug.txt")
SIGNATURE_DIR = Path("/var/lib/zelto-real-machine/signatures")
HASH_LIST_PATH = "/api/v1/agent/signatures"
SESSION_START = "/api/ioc/session/start"
# What a broken proxy might answer: an error page holding a web-shell keyword.
ERROR_PAGE = "<html><script>eval(atob('bm90aGluZw=='))</script>Bad gateway</html>"
BURST_FILES = 20000
# How long the server takes to acknowledge each of the first detections: meanwhile the engine
# takes no file events, so the burst overflows the kernel's queue whatever the machine's speed.
SLOW_ACK_SECONDS = 5
# How long a slow server holds each detection; a file's alert lines must come well before.
SLOW_SERVER_SECONDS = 20
# Generous: the whole burst is analysed before the file written after it.
BURST_WAIT = 180.0


@pytest.fixture
def agent_copy(agent_bin):
    """The daemon's copy, with no alert log, debug trace or hash list left from before."""
    target = install_agent(agent_bin, AGENT_DIR)
    for path in (AGENT_DIR / "alert.log", SERVED_ALERT_LOG, DEBUG_TRACE):
        if path.exists() or path.is_symlink():
            path.unlink()
    shutil.rmtree(SIGNATURE_DIR, ignore_errors=True)
    SIGNATURE_DIR.mkdir(parents=True)
    return target


def engine_config(monitor_paths=None, telemetry=None):
    """Detection on with both content checks; monitor_paths None leaves the key out (the
    built-in "/tmp")."""
    settings = {"collect_files": True, "monitor_paths": monitor_paths}
    settings.update(telemetry or {})
    return {"agent": {"server_url": "http://127.0.0.1:50051", "agent_id": AGENT_ID},
            "telemetry": settings,
            "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
            "av": {"signature_path": str(SIGNATURE_DIR)}}


def start_agent(config_file, daemon, agent_copy, config, watched):
    config_file(config)
    agent = daemon(binary=str(agent_copy))
    agent.wait_for_line(log_line(WATCH, f"Started real-time monitoring on: {watched}"), timeout=START_WAIT)
    return agent


def detections_of(server, key, value):
    return [d for d in submitted(server) if d["map"].get(key) == value]


def wait_for(server, key, value, timeout=DETECTION_WAIT):
    return wait_until(lambda: detections_of(server, key, value), timeout=timeout,
                      message=f"a detection with {key} = {value!r}\n{[d['map'] for d in submitted(server)]}")


def write(path, content):
    with open(path, "wb") as out:
        out.write(content)


def mentions(item, path):
    """True when a detection (as submitted, or an alert log's map) names `path`."""
    return str(path) in json.dumps(item)


def write_marker(server, marker, in_alert_logs=False):
    """Writes the test file at `marker` (in a watched folder) and waits for its indicator match,
    the last of its two detections, at the server (and in both alert logs): the detections keep
    the order in which the files were written, and the sender delivers them one at a time in
    that order, so whatever the changes made before the marker caused is recorded by then."""
    write(marker, EICAR)

    def of_marker(items):
        return [m for m in items if m.get("ioc_id") == "filehash-001" and m.get("matched_value") == str(marker)]

    def recorded():
        at_server = of_marker([d["map"] for d in submitted(server)])
        if not in_alert_logs:
            return at_server
        return at_server and of_marker(served_entries()) and of_marker(entries_beside_executable(AGENT_DIR / "alert.log"))

    wait_until(recorded, timeout=DETECTION_WAIT, message=f"the indicator detection of the marker {marker}")


def test_the_debug_trace_with_a_keyword_raises_no_detections(config_file, daemon, agent_copy, server, tmp_path):
    # The trace already holds the error page, and every telemetry cycle (each second) adds
    # lines with it again: each line is an append of its own to a file in the watched /tmp.
    DEBUG_TRACE.write_text(f"[1] TRACE: Session start failed: 502 Bad Gateway - {ERROR_PAGE}\n")
    DEBUG_TRACE.chmod(0o600)
    server.script({"method": "POST", "path": SESSION_START, "status": 502, "body": ERROR_PAGE})
    config = engine_config(None, {"enabled": True, "batch_interval_seconds": 1})
    start_agent(config_file, daemon, agent_copy, config, "/tmp")

    before = DEBUG_TRACE.read_text(errors="replace")
    wait_until(lambda: DEBUG_TRACE.read_text(errors="replace").count("\n") >= before.count("\n") + 12, timeout=60,
               message="a dozen more trace lines")
    # A file written after those appends: once it is recorded, their events have been served.
    marker = tmp_path / "after-the-trace-lines.com"
    write_marker(server, marker, in_alert_logs=True)
    assert "eval(" in DEBUG_TRACE.read_text(errors="replace")[len(before):]
    assert [d["map"] for d in submitted(server) if not mentions(d, marker)] == []
    assert [m for m in served_entries() if not mentions(m, marker)] == []
    assert [m for m in entries_beside_executable(AGENT_DIR / "alert.log") if not mentions(m, marker)] == []


@pytest.mark.parametrize("name", ["invoice|2024|final.bin", "invoice|2024.bin", "a||b|c|.dat"])
def test_bars_in_a_file_name_neither_hide_nor_shorten_it(config_file, daemon, agent_copy, server, watched, name):
    content = f"listed sample for {name}\n".encode()
    digest = hashlib.sha256(content).hexdigest()
    server.script({"method": "GET", "path": HASH_LIST_PATH, "status": 200, "gzip": True,
                   "body": json.dumps([{"sha256": digest}])})
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    agent.wait_for_line(r"Loaded 1 file hashes into memory", timeout=START_WAIT)

    target = watched / name
    write(target, content)
    found = wait_for(server, "ioc_id", f"hash-{digest}")
    assert [d["map"]["matched_value"] for d in found] == [str(target)]
    assert found[0]["file_path"] == str(target)


def test_a_name_that_is_not_utf8_is_read_under_its_real_name(config_file, daemon, agent_copy, server, watched):
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    raw = os.fsencode(watched) + b"/eicar-\xff\xfe.com"
    write(raw, EICAR)
    shown = str(watched) + "/eicar-\ufffd\ufffd.com"

    wait_for(server, "signature", "eikar-standard-test")
    indicator = wait_for(server, "ioc_id", "filehash-001")
    assert indicator[0]["map"]["matched_value"] == shown


def test_a_removed_watched_folder_is_watched_again_when_it_is_back(config_file, daemon, agent_copy, server,
                                                                   watched):
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    shutil.rmtree(watched)
    gone = agent.wait_for_line(rf"WARN {re.escape(WATCH)}: Monitored path removed, waiting for it to reappear: "
                               rf"{re.escape(str(watched))}$", timeout=START_WAIT)
    assert gone
    watched.mkdir()
    (watched / "inner").mkdir()
    write(watched / "inner" / "eicar.com", EICAR)

    wait_for(server, "signature", "eikar-standard-test")
    indicator = wait_for(server, "ioc_id", "filehash-001")
    assert indicator[0]["map"]["matched_value"] == str(watched / "inner" / "eicar.com")
    back = rf"INFO {re.escape(WATCH)}: Monitored path is back, real-time monitoring resumed on: {re.escape(str(watched))}$"
    agent.wait_for_line(back, timeout=START_WAIT)
    out = agent.stdout()
    assert len(re.findall(back, out, re.MULTILINE)) == 1
    assert out.count("Monitored path removed, waiting for it to reappear:") == 1


def test_a_file_written_after_a_burst_of_twenty_thousand_is_detected(config_file, daemon, agent_copy, server,
                                                                     watched):
    server.script({"grpc": "SubmitDetection", "delay": SLOW_ACK_SECONDS, "times": 2})
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    # The first file's detections are acknowledged slowly: the burst meets an engine that
    # takes nothing, and the events of the file written after it find the queue full.
    write(watched / "first.com", EICAR)
    wait_until(lambda: [r for r in server.requests("grpc") if r.get("method") == "SubmitDetection"],
               timeout=DETECTION_WAIT, message="the first detection under way")
    burst = watched / "burst"
    burst.mkdir()
    for i in range(BURST_FILES):
        write(burst / f"f{i:05}.txt", b"x")
    target = watched / "after-the-burst.com"
    write(target, EICAR)

    indicator = wait_until(
        lambda: [d for d in detections_of(server, "ioc_id", "filehash-001") if d["map"]["matched_value"] == str(target)],
        timeout=BURST_WAIT, message="the detection of the file written after the burst")
    assert indicator
    wait_for(server, "signature", "eikar-standard-test", timeout=BURST_WAIT)


def test_a_folder_moved_into_a_watched_tree_is_looked_into(config_file, daemon, agent_copy, server, watched,
                                                           tmp_path):
    staged = tmp_path / "staged"
    (staged / "deeper").mkdir(parents=True)
    write(staged / "deeper" / "payload.com", EICAR)
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    staged.rename(watched / "arrived")

    target = watched / "arrived" / "deeper" / "payload.com"
    wait_for(server, "signature", "eikar-standard-test")
    indicator = wait_for(server, "ioc_id", "filehash-001")
    assert indicator[0]["map"]["matched_value"] == str(target)


def test_one_write_gives_one_alert_line_per_detection(config_file, daemon, agent_copy, server, watched):
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    first = watched / "first.com"
    write(first, EICAR)
    # A second file's detections come after everything the first one gave: the engine takes
    # file events in order and decides each before the next.
    second = watched / "second.com"
    write(second, EICAR)

    def of_path(entries, path):
        return [m for m in entries if m.get("ioc_id") == "filehash-001" and m.get("matched_value") == str(path)]

    wait_until(lambda: of_path(served_entries(), second), timeout=DETECTION_WAIT,
               message="the second file's indicator detection in the served alert log")
    wait_until(lambda: of_path(entries_beside_executable(AGENT_DIR / "alert.log"), second), timeout=DETECTION_WAIT,
               message="the second file's indicator detection in the alert log beside the executable")
    for entries in (served_entries(), entries_beside_executable(AGENT_DIR / "alert.log")):
        assert len(of_path(entries, first)) == 1, entries
        assert len(of_path(entries, second)) == 1, entries
        assert [m for m in entries if m.get("signature")] == [
            {"signature": "eikar-standard-test", "file_path": str(p)} for p in (first, second)], entries
    # The client's sender follows the alert lines, in order: the second file's last detection
    # at the server means everything before it is there too.
    wait_until(lambda: [d for d in submitted(server) if d["map"].get("matched_value") == str(second)],
               timeout=DETECTION_WAIT, message="the second file's indicator detection at the server")
    sent = submitted(server)
    assert len([d for d in sent if d["map"].get("matched_value") == str(first)]) == 1
    assert [d["map"] for d in sent if d["map"].get("signature")] == [
        {"signature": "eikar-standard-test", "file_path": str(p)} for p in (first, second)]


def test_a_slow_server_does_not_hold_up_a_files_alert_lines(config_file, daemon, agent_copy, server, watched):
    server.script({"grpc": "SubmitDetection", "delay": SLOW_SERVER_SECONDS, "times": 2})
    start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    target = watched / "while-the-server-thinks.com"
    write(target, EICAR)

    def both(entries):
        indicator = [m for m in entries if m.get("ioc_id") == "filehash-001" and m.get("matched_value") == str(target)]
        return indicator and [m for m in entries if m == {"signature": "eikar-standard-test", "file_path": str(target)}]

    # The file's two detections: the analysis, then the indicator match. Both alert logs hold
    # both while the server has not yet answered the first (it was asked for nothing else).
    wait_until(lambda: both(served_entries()) and both(entries_beside_executable(AGENT_DIR / "alert.log")),
               timeout=SLOW_SERVER_SECONDS / 2, message="both alert lines while the server holds the first detection")
    # The sender may still be on its way with the first: it is waited for, not the answer.
    asked = wait_until(lambda: [r for r in server.requests("grpc") if r.get("method") == "SubmitDetection"],
                       timeout=SLOW_SERVER_SECONDS / 2, message="the first detection at the server")
    assert len(asked) == 1, asked
    assert asked[0].get("answered") is None, asked


# Another local user, as whom files are planted.
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
# A folder of that user in the watched /tmp.
NOBODYS_FOLDER = Path("/tmp/w2")
# A log folder of that user, for a daemon whose agent log lies in a user's home.
NOBODYS_LOGS = Path("/tmp/w-logs")
DAEMON_FOLDER = Path("/var/log/veldcrest-agent")


def as_nobody(*command):
    subprocess.run([*AS_NOBODY, *map(str, command)], check=True, timeout=30)


def nobodys_folder(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir()
    os.chown(path, 65534, 65534)
    return path


@pytest.mark.parametrize("planted_at", ["debug trace", "day file"])
def test_a_file_another_user_made_at_an_own_file_name_is_analysed_under_every_name(
        config_file, daemon, agent_copy, server, planted_at):
    folder = nobodys_folder(NOBODYS_FOLDER)
    logs = nobodys_folder(NOBODYS_LOGS)
    source = folder / "source.bin"
    source.write_bytes(EICAR)
    source.chmod(0o644)
    today = datetime.datetime.now(datetime.timezone.utc).date().isoformat()
    planted = {"debug trace": DEBUG_TRACE, "day file": logs / f"agent.log.{today}"}[planted_at]
    # Made by that user before the daemon starts: the daemon refuses to write into it.
    as_nobody("cp", source, planted)
    config = engine_config(None, {"enabled": True, "batch_interval_seconds": 1})
    config["logging"] = {"file_path": str(logs / "agent.log")}
    start_agent(config_file, daemon, agent_copy, config, "/tmp")

    link = folder / "payload.com"
    as_nobody("ln", planted, link)
    as_nobody("cp", source, planted)  # written again in place
    for path in (link, planted):
        wait_until(lambda: [d for d in detections_of(server, "ioc_id", "filehash-001")
                            if d["map"]["matched_value"] == str(path)],
                   timeout=DETECTION_WAIT, message=f"the indicator detection of {path}\n{submitted(server)}")


def test_the_daemons_own_files_and_their_temporary_files_raise_nothing(config_file, daemon, agent_copy, server,
                                                                       tmp_path):
    DAEMON_FOLDER.mkdir(parents=True, exist_ok=True)
    # What a run killed while writing the inventory leaves behind, and files beside it that
    # are not the daemon's.
    leftover = DAEMON_FOLDER / "inventory.json.tmp.Ab12Cd"
    leftover.write_text(ERROR_PAGE)
    kept = [DAEMON_FOLDER / "inventory.json.tmp.", DAEMON_FOLDER / "inventory.json.bak"]
    for path in kept:
        path.write_text("not the daemon's")
    # A keyword the heuristic reports, in what the daemon writes: the hash list (an entry's
    # name) and the inventory (a process's command line).
    server.script({"method": "GET", "path": HASH_LIST_PATH, "status": 200, "gzip": True,
                   "body": json.dumps([{"sha256": "ab" * 32, "name": ERROR_PAGE}])})
    server.script({"method": "POST", "path": SESSION_START, "json": {"session_id": 7}})
    sleeper = subprocess.Popen([sys.executable, "-c", f"import time; time.sleep(300)  # {ERROR_PAGE}"])
    try:
        watched = [str(DAEMON_FOLDER), str(SIGNATURE_DIR), str(AGENT_DIR), "/tmp"]
        config = engine_config(watched, {"enabled": True, "batch_interval_seconds": 1, "collect_processes": True})
        agent = start_agent(config_file, daemon, agent_copy, config, DAEMON_FOLDER)
        agent.wait_for_line(r"Signatures successfully updated at ", timeout=START_WAIT)
        wait_until(lambda: not leftover.exists(), timeout=START_WAIT, message=f"{leftover} removed")
        assert all(path.exists() for path in kept)

        # A detection of a file of the test's own fills both alert logs.
        target = tmp_path / "sample.com"
        write(target, EICAR)
        wait_for(server, "ioc_id", "filehash-001")

        # A dozen telemetry cycles, each replacing the inventory, which holds the keyword.
        inventory = DAEMON_FOLDER / "inventory.json"
        replaced = set()

        def inventories():
            try:
                info = inventory.stat()
                if "eval(" in inventory.read_text(errors="replace"):
                    replaced.add(info.st_ino)
            except FileNotFoundError:
                pass
            return len(replaced) >= 12

        wait_until(inventories, timeout=60, message="a dozen inventories holding the keyword")
        # A file written after those writes: once it is at the server, their events have been
        # served and whatever they caused has been delivered.
        marker = tmp_path / "after-the-inventories.com"
        write_marker(server, marker)
        assert "eval(" in (SIGNATURE_DIR / "signatures.json").read_text()
        others = [d for d in submitted(server) if str(target) not in json.dumps(d) and not mentions(d, marker)
                  and d["map"].get("signature") != "eikar-standard-test"]
        assert others == []
    finally:
        sleeper.kill()
        sleeper.wait()
        for path in kept:
            path.unlink(missing_ok=True)


def test_under_umask_000_the_alert_logs_are_not_writable_by_others(config_file, daemon, agent_copy, server,
                                                                    watched):
    previous = os.umask(0)
    try:
        start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]), watched)
    finally:
        os.umask(previous)
    target = watched / "sample.com"
    write(target, EICAR)
    beside = AGENT_DIR / "alert.log"
    wait_until(lambda: entries_beside_executable(beside) and served_entries(), timeout=DETECTION_WAIT,
               message="the detection in both alert logs")
    for log in (beside, SERVED_ALERT_LOG):
        assert log.stat().st_mode & 0o022 == 0, f"{log}: {oct(log.stat().st_mode)}"
    # Another user cannot write into the log beside the program.
    before = beside.read_bytes()
    other = subprocess.run([*AS_NOBODY, "/bin/sh", "-c", f"printf X >> '{beside}'"], timeout=30,
                           stderr=subprocess.DEVNULL)
    assert other.returncode != 0
    assert not beside.read_bytes()[len(before):].startswith(b"X")


# A folder of that user on the file system of the daemon's copy, where a link to the alert
# log beside the program can be made.
NOBODYS_FOLDER_BESIDE = Path("/opt/zelto-real-machine-nobody")


def test_a_world_writable_file_at_the_alert_logs_place_is_analysed_under_every_name(config_file, daemon,
                                                                                  agent_copy, server):
    folder = nobodys_folder(NOBODYS_FOLDER_BESIDE)
    source = folder / "source.bin"
    source.write_bytes(EICAR)
    source.chmod(0o644)
    # Left at the alert log's place before the start: the daemon's user's, but anybody may write it.
    planted = AGENT_DIR / "alert.log"
    planted.write_bytes(b"")
    planted.chmod(0o666)
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(folder), str(AGENT_DIR)]), folder)
    agent.wait_for_line(log_line(WATCH, f"Started real-time monitoring on: {AGENT_DIR}"), timeout=START_WAIT)
    # A detection of the test's own: the daemon appends to the planted file.
    write(folder / "trigger.com", EICAR)
    wait_until(lambda: entries_beside_executable(planted), timeout=DETECTION_WAIT,
               message="the daemon's entry in the planted log")

    def detected(path):
        return [d for d in detections_of(server, "ioc_id", "filehash-001") if d["map"]["matched_value"] == str(path)]

    # That user links the log into their folder and writes the test file through the link ...
    link = folder / "payload.com"
    as_nobody("ln", planted, link)
    as_nobody("cp", source, link)
    wait_until(lambda: detected(link), timeout=DETECTION_WAIT, message=f"the indicator detection of {link}")
    # ... and again through the log's own name.
    as_nobody("cp", source, planted)
    wait_until(lambda: detected(planted), timeout=DETECTION_WAIT, message=f"the indicator detection of {planted}")
