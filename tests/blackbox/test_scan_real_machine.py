"""The antivirus scan and the process table as they behave on a real machine: a link planted in
a scanned folder that leads into /proc (a process's folder, /proc/kmsg) leads to nothing being
read there; a hash list that the server hands out only after the scanner has started is used
by that same pass; a process whose name is longer than the kernel's 15-byte command name
matches a ProcessName indicator and is listed by its full name in the inventory."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
from datetime import datetime
from pathlib import Path

import pytest

from conftest import fake_tool, install_agent, wait_until
from test_detection_engine import lines_of, start_agent


AGENT_ID = "scan-real-agent"
MACHINE = "scan-real-machine"
SERVER_URL = "http://127.0.0.1:50051"
# The daemon runs from a private copy, so that the alert log beside it belongs to the test.
AGENT_DIR = Path("/opt/zelto-scan-real")
SIGNATURES = Path("/var/lib/zelto-scan-real/signatures")
INVENTORY = Path("/var/log/veldcrest-agent/inventory.json")
SIGNATURES_PATH = "/api/v1/agent/signatures"
SYNC_PATH = f"/api/agent/intel/{AGENT_ID}/sync"

AV = "zelto_agent::av::scanner"
ENGINE = "zelto_agent::detection::engine"
# The scanner pauses 1 s after each watched folder and 50 ms after each entry: a pass up to
# the home folders takes a few seconds plus 50 ms per entry met before them.
SCAN_WAIT = 90.0
DETECTION_WAIT = 60.0
# Far above the daemon's resident size while it scans (about 10 MB), far below what reading
# /proc/<pid>/pagemap whole costs (100 MB, the scanner's size cap).
MAX_PEAK_RESIDENT_BYTES = 64 << 20


@pytest.fixture
def agent_copy(agent_bin):
    target = install_agent(agent_bin, AGENT_DIR)
    shutil.rmtree(SIGNATURES, ignore_errors=True)
    if INVENTORY.exists():
        INVENTORY.unlink()
    return target


def base_config(**sections):
    config = {"agent": {"agent_id": AGENT_ID, "machine_identifier": MACHINE, "server_url": SERVER_URL},
              "av": {"signature_path": str(SIGNATURES), "update_interval_seconds": 3600}}
    for name, values in sections.items():
        config.setdefault(name, {}).update(values)
    return config


def event(level, target, message):
    return rf"^\S+\s+{level} {re.escape(target)}: {message}$"




def status_value_bytes(pid, key):
    """A "kB" value of /proc/<pid>/status in bytes (VmHWM: the peak resident size)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {key} in /proc/{pid}/status")


def submitted(server):
    """The maps of the detections the server received over gRPC."""
    found = []
    for record in server.requests("grpc"):
        if record.get("method") == "SubmitDetection":
            request = record.get("request") or {}
            found.append({"map": dict(request.get("metadata", {})), "process_name": request.get("process_name", "")})
    return found


# A process whose /proc folder holds large kernel files, and whose root and working folder
# are a small folder of the test's, so that the walk through the link ends soon after its
# files: 60,000 one-page mappings (alternately writable, so that none merge) make its
# "smaps" about 45 MB and its "maps" about 5 MB; then it changes its root to the folder
# named by its argument, says so, and waits.
CONFINED_SLEEPER = """
import mmap, os, signal, sys
keep = [mmap.mmap(-1, 4096, prot=mmap.PROT_READ | (mmap.PROT_WRITE if i % 2 else 0)) for i in range(60000)]
os.chroot(sys.argv[1])
os.chdir("/")
print("ready", flush=True)
signal.pause()
"""
MIN_KERNEL_FILE_BYTES = 32 << 20
# The daemon's reads since its start stay far below what the process's kernel files hold.
MAX_BYTES_READ = 32 << 20


def bytes_read(pid):
    """What `pid` has read with read(2) and its kin, kernel files included (rchar)."""
    with open(f"/proc/{pid}/io") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError(f"no rchar in /proc/{pid}/io")


def test_links_into_proc_in_a_scanned_folder_lead_to_nothing_being_read(config_file, daemon, agent_copy, server,
                                                                       tmp_path):
    jail = tmp_path / "jail"
    jail.mkdir()
    # Random bytes above 50,000: the heuristic reports them, which shows the walk got there.
    (jail / "marker.bin").write_bytes(os.urandom(60000))
    sleeper = subprocess.Popen([sys.executable, "-c", CONFINED_SLEEPER, str(jail)], stdout=subprocess.PIPE)
    try:
        assert sleeper.stdout.readline() == b"ready\n"
        assert os.readlink(f"/proc/{sleeper.pid}/root") == str(jail)
        assert os.stat(f"/proc/{sleeper.pid}/smaps").st_size == 0  # kernel files tell no size
        with open(f"/proc/{sleeper.pid}/smaps", "rb") as smaps:
            assert len(smaps.read()) > MIN_KERNEL_FILE_BYTES
        downloads = tmp_path / "home0" / "Downloads"
        downloads.mkdir(parents=True)
        (downloads / "process").symlink_to(f"/proc/{sleeper.pid}")
        (downloads / "kmsg").symlink_to("/proc/kmsg")
        (downloads / "status").symlink_to(f"/proc/{sleeper.pid}/status")

        agent = start_agent(config_file, daemon, agent_copy, base_config())
        # The files of the process's folder are scanned before its subfolders (root, cwd),
        # so once the marker is reported every kernel file there has been met.
        marker = re.escape(str(downloads / "process")) + r"/(?:root|cwd)/marker\.bin"
        agent.wait_for_line(event("INFO", AV, rf"AV DETECTION: {marker} \(heuristic\) - 0\.8"), timeout=SCAN_WAIT)

        peak = status_value_bytes(agent.pid, "VmHWM")
        assert peak < MAX_PEAK_RESIDENT_BYTES, f"peak resident size {peak} bytes\n{agent.output()}"
        read = bytes_read(agent.pid)
        assert read < MAX_BYTES_READ, f"{read} bytes read\n{agent.output()}"
        reported = [m for m in lines_of(agent, AV) if m.startswith("AV DETECTION: ")]
        assert all(re.match(rf"AV DETECTION: {marker} ", m) for m in reported), reported
        assert agent.running()
        agent.interrupt()
    finally:
        sleeper.kill()
        sleeper.wait(timeout=10)


def test_a_hash_list_that_arrives_after_the_scanner_started_is_used_by_the_same_pass(config_file, daemon,
                                                                                    agent_copy, server, tmp_path):
    payload = b"pretend this is a known-bad download"
    digest = hashlib.sha256(payload).hexdigest()
    # The list arrives a few seconds after the scanner has looked for it.
    server.script({"method": "GET", "path": SIGNATURES_PATH, "delay": 4.0, "gzip": True,
                   "headers": {"Content-Type": "application/json"},
                   "body": json.dumps([{"sha256": digest.upper(), "name": "known-bad"}]), "times": 1})
    # Entries of /tmp met before the home folders keep the scanner busy well after that:
    # the test's own folder lies three levels below /tmp, so its files are scanned.
    for index in range(200):
        (tmp_path / f"filler-{index:03}.txt").write_text("nothing to see\n")
    downloads = tmp_path / "home0" / "Downloads"
    downloads.mkdir(parents=True)
    target = downloads / "invoice.pdf"
    target.write_bytes(payload)

    agent = start_agent(config_file, daemon, agent_copy, base_config())
    agent.wait_for_line(event("WARN", AV, re.escape("Failed to load signatures: No such file or directory")))
    agent.wait_for_line(event("INFO", "zelto_agent::detection::sync",
                              re.escape(f"Signatures successfully updated at {SIGNATURES}/signatures.json")),
                        timeout=DETECTION_WAIT)
    agent.wait_for_line(event("INFO", AV, re.escape(f"AV DETECTION: {target} (signature) - 0.95")),
                        timeout=SCAN_WAIT)
    messages = lines_of(agent, AV)
    assert messages.index("Failed to load signatures: No such file or directory") < \
        messages.index("Loaded 1 malware signatures"), messages
    found = wait_until(lambda: [d for d in submitted(server) if d["map"].get("file_path") == str(target)],
                       timeout=DETECTION_WAIT, message="the submitted detection")[0]
    assert found["map"]["file_hash"] == digest
    assert found["map"]["detection_type"] == "signature"
    assert found["map"]["severity"] == "critical"
    agent.interrupt()


# More files than one stretch of the walk takes (256 entries a trip, their pauses after it):
# the folder goes in two stretches, so its first and last detections lie at least the first
# stretch's pauses apart.
FOLDER_FILES = 300
STRETCH_ENTRIES = 256
ENTRY_PAUSE = 0.05


def logged_at(line):
    """The time stamp that begins a log line, in seconds."""
    return datetime.fromisoformat(line.split()[0]).timestamp()


def test_every_file_of_a_large_folder_is_reported_once_and_the_walk_keeps_its_pauses(config_file, daemon,
                                                                                      agent_copy, server, tmp_path):
    downloads = tmp_path / "home0" / "Downloads"
    downloads.mkdir(parents=True)
    listed = []
    for index in range(FOLDER_FILES):
        path = downloads / f"download-{index:03}.bin"
        payload = f"known-bad download number {index}\n".encode()
        path.write_bytes(payload)
        listed.append({"sha256": hashlib.sha256(payload).hexdigest(), "name": path.name})
    SIGNATURES.mkdir(parents=True)
    (SIGNATURES / "signatures.json").write_text(json.dumps(listed))

    agent = start_agent(config_file, daemon, agent_copy, base_config())
    agent.wait_for_line(event("INFO", AV, f"Loaded {FOLDER_FILES} malware signatures"))
    pattern = rf"AV DETECTION: {re.escape(str(downloads))}/download-\d{{3}}\.bin \(signature\) - 0\.95"
    wait_until(lambda: len(re.findall(pattern, agent.stdout())) >= FOLDER_FILES, timeout=SCAN_WAIT + 30,
               message=f"{FOLDER_FILES} detections")
    lines = [line for line in agent.stdout().splitlines() if re.search(pattern, line)]
    reported = sorted(re.search(r"AV DETECTION: (\S+) ", line).group(1) for line in lines)
    assert reported == sorted(str(downloads / f"download-{i:03}.bin") for i in range(FOLDER_FILES)), reported
    # Each entry is still followed by its pause before the entries after it.
    spread = logged_at(lines[-1]) - logged_at(lines[0])
    assert spread >= STRETCH_ENTRIES * ENTRY_PAUSE, f"{spread:.2f} s from the first detection to the last"
    agent.interrupt()


def test_a_long_process_name_matches_its_indicator_and_is_listed_in_full(config_file, daemon, agent_copy, server,
                                                                        tmp_path):
    name = "cryptominer-helper"
    assert len(name) > 15
    server.script({"method": "GET", "path": SYNC_PATH, "json": {"indicators": [
        {"indicator_type": "ProcessName", "id": "srv-miner", "value": name, "severity": "high",
         "confidence": 0.9, "description": "Known miner helper"}]}})
    server.script({"method": "POST", "path": "/api/ioc/session/start", "json": {"session_id": 91}})
    server.script({"method": "POST", "path": "/api/ioc/session/91/results", "json": {}})
    fake_tool("/usr/sbin/system_profiler", stdout=json.dumps({"SPApplicationsDataType": []}))
    fake_tool("/bin/launchctl", stdout="PID\tStatus\tLabel\n")
    program = tmp_path / name
    shutil.copy2("/bin/sleep", program)
    process = subprocess.Popen([str(program), "300"])
    try:
        config = base_config(
            detection={"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
            telemetry={"enabled": True, "batch_interval_seconds": 3600, "collect_processes": True,
                       "collect_files": False, "collect_network": False, "collect_services": True})
        agent = start_agent(config_file, daemon, agent_copy, config)

        found = wait_until(lambda: [d for d in submitted(server) if d["map"].get("ioc_id") == "srv-miner"],
                           timeout=DETECTION_WAIT, message="the process detection")[0]
        assert found["map"]["matched_value"] == name
        assert found["map"]["source"] == "process"
        assert found["process_name"] == name
        agent.wait_for_line(event("INFO", ENGINE, re.escape(f"[DETECTION] Suspicious process detected: {name}")))

        wait_until(INVENTORY.exists, timeout=DETECTION_WAIT, message="the inventory file")
        report = wait_until(lambda: _inventory(), timeout=DETECTION_WAIT, message="a complete inventory")
        listed = [p for p in report["inventory"]["running_processes"] if p["pid"] == str(process.pid)]
        assert listed, report["inventory"]["running_processes"]
        assert listed[0]["name"] == name
        assert listed[0]["command_line"] == f"{program} 300"
        agent.interrupt()
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=10)


def _inventory():
    try:
        return json.loads(INVENTORY.read_text())
    except (OSError, ValueError):
        return None
