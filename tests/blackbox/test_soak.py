"""A long run of the whole daemon against a fake management server: heartbeats, task polls,
the intel sync and a telemetry cycle every 10 seconds, while files (now and then the antivirus
test file) are written into a watched folder every few seconds. The daemon's resident memory,
threads and lasting open descriptors at the end stay where they were after the first minute,
it logs no error beyond the ones the scenario provokes, and it still shuts down cleanly.

ZELTO_SOAK_SECONDS sets the length of the run (default 600)."""

import json
import os
import re
import socket
import sys
import threading
import time
from collections import Counter
from pathlib import Path

import pytest

from conftest import fake_tool, install_agent, status_value

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fake_server"))
from fake_server import FakeServer  # noqa: E402

SOAK_SECONDS = int(os.environ.get("ZELTO_SOAK_SECONDS", "600"))
SAMPLE_PERIOD = 1.0
WINDOW = 20.0
# Memory is compared at the end with its level after the first minute (earlier in short runs).
BASELINE_AT = min(60.0, SOAK_SECONDS / 3)
MEMORY_GROWTH_LIMIT = 0.10
FILE_PERIOD = 3.0
EICAR_EVERY = 20  # files

AGENT_ID = "soak-agent"
MACHINE = "soak-machine"
API_KEY = "soak-api-key"
AGENT_DIR = Path("/opt/zelto-soak")
SCRATCH = Path("/var/lib/zelto-soak")
SIGNATURES = SCRATCH / "signatures"
LOG_FILE = Path("/var/log/zelto-soak/agent.log")
TASKS_PATH = f"/api/agent/tasks/{MACHINE}"
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
LINE = re.compile(r"^\S+\s+(INFO|WARN|ERROR) (\S+): (.*)$")

# Errors the scenario provokes on purpose, as (target, message regex):
PROVOKED_ERRORS = [
    # every fourth task list is not JSON
    ("zelto_agent", r"Task poll failed: .+"),
    # one upload is refused with 404: the session is forgotten and a new one opened
    ("zelto_agent::telemetry::collector", r"Failed to submit results: .+"),
]


@pytest.fixture
def agent_copy(agent_bin):
    return install_agent(agent_bin, AGENT_DIR)


def task_answers(polls):
    """One answer per expected poll: mostly empty, an anomaly scan now and then, and every
    fourth one a body that is not JSON."""
    answers = []
    for index in range(polls):
        if index % 4 == 3:
            answers.append({"status": 200, "body": "{not json"})
        elif index % 4 == 1:
            answers.append({"json": {"tasks": [{"task_name": "run_anomaly_scan"}]}})
        else:
            answers.append({"json": {"tasks": []}})
    answers.append({"json": {"tasks": []}})
    return answers


def scenario_rules():
    polls = int(SOAK_SECONDS / 15) + 10
    return [
        {"method": "GET", "path": "/api/v1/agent/signatures", "status": 304},
        {"method": "GET", "path": f"/api/agent/intel/{AGENT_ID}/sync", "json": {"indicators": [
            {"indicator_type": "ProcessName", "id": "soak-proc", "value": "zbb-soak-never-running"},
            {"indicator_type": "IPAddress", "id": "soak-ip", "value": "203.0.113.77"}]}},
        {"method": "POST", "path": "/api/ioc/session/start",
         "sequence": [{"json": {"session_id": 7001}}, {"json": {"session_id": 7002}}]},
        {"method": "POST", "path_regex": r"/api/ioc/session/\d+/results",
         "sequence": [{"json": {}}] * 5 + [{"status": 404, "body": "no such session"}, {"json": {}}]},
        {"method": "GET", "path": TASKS_PATH, "sequence": task_answers(polls)},
        {"method": "POST", "path": "/api/ingest/alerts", "json": {}},
    ]


def soak_config(watched, log_folder):
    return {
        "agent": {"agent_id": AGENT_ID, "machine_identifier": MACHINE, "server_url": "http://127.0.0.1:50051",
                  "api_key": API_KEY, "cert_path": "", "key_path": "", "ca_path": ""},
        "telemetry": {"enabled": True, "batch_interval_seconds": 10, "collect_processes": True,
                      "collect_files": True, "collect_network": True, "collect_services": True,
                      "collect_logs": True, "monitor_paths": [str(watched)], "log_paths": [str(log_folder)]},
        "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True,
                      "rule_enabled": True, "anomaly_enabled": True},
        "protection": {"enabled": True, "auto_quarantine": True, "quarantine_path": str(SCRATCH / "quarantine")},
        "av": {"enabled": True, "heuristic_enabled": True, "signature_path": str(SIGNATURES),
               "update_interval_seconds": 60},
        "scanner": {"enabled": True, "max_ports_per_scan": 1000},
        "logging": {"file_path": str(LOG_FILE)},
    }


def trees_to_hide():
    """The source and build trees when they lie under a folder that the antivirus scanner
    walks (/tmp, /var/tmp), as they do in a CI clone: they are not part of the scenario, and
    hashing a build tree's large files file after file keeps the resident size up for
    minutes."""
    trees = []
    for variable in ("ZELTO_SOURCE_DIR", "ZELTO_BUILD_DIR"):
        value = os.environ.get(variable)
        if not value:
            continue
        tree = Path(value).resolve()
        if any(tree.is_relative_to(folder) for folder in (Path("/tmp"), Path("/var/tmp"))):
            trees.append(tree)
    # A tree inside another one goes with it.
    return [str(tree) for tree in trees if not any(tree != other and tree.is_relative_to(other) for other in trees)]


def start_daemon(daemon, agent_copy):
    """The daemon, in a mount namespace of its own with an empty file system over the trees
    to hide (the same process throughout: unshare and the shell exec into it)."""
    trees = trees_to_hide()
    if not trees:
        return daemon(binary=str(agent_copy), cwd="/")
    script = 'for tree; do mount -t tmpfs -o size=1m,mode=0755 zelto-hidden "$tree" || exit 1; done; exec "$0"'
    return daemon(binary="/usr/bin/unshare",
                  args=["--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, str(agent_copy), *trees],
                  cwd="/")


def median(values):
    """The middle value (the upper one of an even count)."""
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


# States of /proc/net/tcp and tcp6 (Linux numbering).
TCP_STATES = {"01": "established", "02": "syn-sent", "03": "syn-received", "04": "fin-wait-1",
              "05": "fin-wait-2", "06": "time-wait", "07": "close", "08": "close-wait", "09": "last-ack",
              "0A": "listening", "0B": "closing"}


def socket_address(text):
    """An address of /proc/net/tcp{,6} ("0100007F:1E8F") as "127.0.0.1:7823": the kernel prints
    the address as 32-bit words in the machine's byte order, the port in hex."""
    host, port = text.split(":")
    raw = bytes.fromhex(host)
    if sys.byteorder == "little":
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    if len(raw) == 4:
        return f"{socket.inet_ntop(socket.AF_INET, raw)}:{int(port, 16)}"
    return f"[{socket.inet_ntop(socket.AF_INET6, raw)}]:{int(port, 16)}"


def socket_kinds(pid):
    """What each socket inode of the daemon's network namespace is: a TCP listener or a
    connection by its state and the peer's address (not the ephemeral local port, so that
    connections to one peer count as one kind), or a Unix socket."""
    kinds = {}
    for name in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{name}") as table:
                next(table, None)
                for line in table:
                    fields = line.split()
                    local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                    if state == "0A":
                        kinds[inode] = f"{name} listening on {socket_address(local)}"
                    else:
                        kinds[inode] = f"{name} {TCP_STATES.get(state, state)} to {socket_address(remote)}"
        except (OSError, ValueError, IndexError):
            pass
    try:
        with open(f"/proc/{pid}/net/unix") as table:
            next(table, None)
            for line in table:
                fields = line.split()
                if len(fields) >= 7:
                    kinds[fields[6]] = "unix socket" + (f" {fields[7]}" if len(fields) > 7 else "")
    except OSError:
        pass
    return kinds


def descriptor_kind(target, sockets):
    """A descriptor's kind from its /proc/PID/fd link: the file's path (with process ids of
    /proc paths left out), "pipe", the anonymous inode's name, or what the socket is."""
    if target.startswith("pipe:"):
        return "pipe"
    if target.startswith("socket:["):
        return sockets.get(target[len("socket:["):-1], "socket of another family")
    return re.sub(r"^/proc/\d+/", "/proc/PID/", target)


def open_descriptors(pid):
    """How many descriptors of each kind the daemon holds open, None once it is gone."""
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    sockets = socket_kinds(pid)
    kinds = Counter()
    for name in names:
        try:
            kinds[descriptor_kind(os.readlink(f"/proc/{pid}/fd/{name}"), sockets)] += 1
        except OSError:
            pass  # closed between the listing and the look-up
    return kinds


def least_descriptors(descriptors, start, end):
    """The sample with the fewest descriptors between start and end seconds into the run."""
    values = [(sum(kinds.values()), kinds) for at, kinds in descriptors if start <= at <= end and kinds is not None]
    assert values, f"no descriptor sample between {start} and {end} s"
    return min(values, key=lambda value: value[0])[1]


def listing(kinds):
    return ", ".join(f"{count} {kind}" for kind, count in sorted(kinds.items()))


def descriptor_growth(descriptors, counts):
    """What the failure says when the lasting descriptors grew: the kinds of which there are
    more at the end, and the listings by kind behind the two least counts compared."""
    base = least_descriptors(descriptors, BASELINE_AT, BASELINE_AT + WINDOW)
    end = least_descriptors(descriptors, SOAK_SECONDS - WINDOW, SOAK_SECONDS)
    grown = Counter({kind: count - base[kind] for kind, count in end.items() if count > base[kind]})
    in_windows = [(round(at), count) for at, count in counts
                  if BASELINE_AT <= at <= BASELINE_AT + WINDOW or at >= SOAK_SECONDS - WINDOW]
    return (f"open descriptors grew from {sum(base.values())} to {sum(end.values())} (the least count of "
            f"each window); more of: {listing(grown)}\nafter the first minute: {listing(base)}\n"
            f"at the end: {listing(end)}\ncounts in the two windows (s, descriptors): {in_windows}")


class FileWriter(threading.Thread):
    """Writes a file into the watched folder every few seconds (ten names in turn, so the
    folder stays small); every EICAR_EVERY-th file is the antivirus test file."""

    def __init__(self, folder):
        super().__init__(name="soak-files", daemon=True)
        self.folder = folder
        self.stop = threading.Event()
        self.written = 0

    def run(self):
        while not self.stop.wait(FILE_PERIOD):
            self.written += 1
            if self.written % EICAR_EVERY == 0:
                (self.folder / f"eicar-{self.written % 3}.com").write_bytes(EICAR)
            else:
                content = os.urandom(2048) + b"soak line %d\n" % self.written * 50
                (self.folder / f"file-{self.written % 10}.bin").write_bytes(content)


def events(text):
    return [m.groups() for m in map(LINE.match, text.splitlines()) if m]


def window(samples, start, end, pick=max):
    """`pick` of the samples taken between start and end seconds into the run."""
    values = [value for at, value in samples if start <= at <= end and value is not None]
    assert values, f"no sample between {start} and {end} s: {samples}"
    return pick(values)


def test_soak(config_file, daemon, agent_copy, tmp_path):
    assert SOAK_SECONDS >= 60, "ZELTO_SOAK_SECONDS must be at least 60"
    for tool, out in (("/sbin/pfctl", ""), ("/usr/bin/osascript", "button returned:Cancel\n"),
                      ("/usr/sbin/system_profiler", json.dumps({"SPApplicationsDataType": [
                          {"_name": "Soak App", "version": "1.0", "obtained_from": "apple"}]})),
                      ("/bin/launchctl", "PID\tStatus\tLabel\n7\t0\tcom.example.soak\n")):
        fake_tool(tool, stdout=out)
    SIGNATURES.mkdir(parents=True, exist_ok=True)
    (SIGNATURES / "signatures.json").write_text(json.dumps([{"sha256": "c" * 64}]))
    watched = tmp_path / "watched"
    watched.mkdir()
    log_folder = tmp_path / "logs"
    log_folder.mkdir()
    (log_folder / "system.log").write_text("Jan  1 00:00:00 host kernel: soak\n" * 20)

    with FakeServer(grpc_port=50051, http_port=80) as server:
        server.script(scenario_rules())
        config_file(soak_config(watched, log_folder))
        agent = start_daemon(daemon, agent_copy)
        agent.wait_for_line(r"zelto_agent: Agent started successfully\. All modules running\.$", timeout=30.0)
        agent.wait_for_line(r"zelto_agent::telemetry::file: Started real-time monitoring on: ", timeout=30.0)

        writer = FileWriter(watched)
        writer.start()
        # The anonymous part of the resident size is sampled as well, for the diagnosis.
        samples = {"rss": [], "rss_anon": [], "threads": [], "fds": []}
        # The kinds of the open descriptors at each sample, named when the count grows.
        descriptors = []
        began = time.monotonic()
        try:
            while (elapsed := time.monotonic() - began) < SOAK_SECONDS:
                assert agent.running(), f"zelto-agent ended during the soak\n{agent.output()}"
                samples["rss"].append((elapsed, status_value(agent.pid, "VmRSS")))
                samples["rss_anon"].append((elapsed, status_value(agent.pid, "RssAnon")))
                samples["threads"].append((elapsed, status_value(agent.pid, "Threads")))
                kinds = open_descriptors(agent.pid)
                descriptors.append((elapsed, kinds))
                samples["fds"].append((elapsed, None if kinds is None else sum(kinds.values())))
                time.sleep(SAMPLE_PERIOD)
        finally:
            writer.stop.set()
            writer.join(timeout=10)
        http = server.requests("http")
        grpc = server.requests("grpc")
        assert agent.interrupt(timeout=10.0) == 0, agent.output()

    found = events(agent.stdout())
    # Memory is the median of each window, so that one file being hashed at the moment of a
    # sample does not count as growth; threads are the largest counts. Descriptors are the least
    # count of each window. Besides the ones the daemon keeps (its log and alert files, the
    # runtime's and gRPC's epoll, eventfd and timerfd descriptors, the gRPC connection, the
    # local API's listener, the inotify descriptor, the interrupt pipe), it holds some for a
    # moment while work is in flight: a child it runs (launchctl and system_profiler on every
    # telemetry cycle, pfctl, osascript) holds a pidfd and the read ends of its two output pipes
    # (five descriptors in the instant before the child's ends are closed); a REST exchange
    # holds libcurl's wake-up socket pair and its connection; a file being read by the watch,
    # the engine or the antivirus scan, or a /proc file read by the collectors, holds one. Each
    # lasts from microseconds to a few hundred milliseconds (a child started on a busy machine):
    # on two busy CPUs about one sample in sixty read 3 or 4 above the resting count, so a
    # largest count grows without any leak. A leaked descriptor stays: it raises the least count
    # as well.
    picks = {"rss": median, "rss_anon": median, "fds": min}
    summary = {name: (window(values, BASELINE_AT, BASELINE_AT + WINDOW, picks.get(name, max)),
                      window(values, SOAK_SECONDS - WINDOW, SOAK_SECONDS, picks.get(name, max)))
               for name, values in samples.items()}
    print(f"soak of {SOAK_SECONDS} s: (after the first minute, at the end) {summary}")

    # The scenario ran: cycles, polls, heartbeats, file events and detections.
    def count(target, pattern):
        return sum(1 for _, t, m in found if t == target and re.fullmatch(pattern, m))

    cycles = count("zelto_agent::telemetry::collector", r"Telemetry batch processed successfully")
    assert cycles >= SOAK_SECONDS // 10 - 2, cycles
    assert count("zelto_agent::telemetry::collector", r"Started new IOC session: 7002") == 1
    polls = [r for r in http if r["path"] == TASKS_PATH]
    assert len(polls) >= SOAK_SECONDS // 15 - 1, len(polls)
    heartbeats = [r for r in grpc if r.get("method") == "Heartbeat"]
    assert len(heartbeats) >= SOAK_SECONDS // 60, len(heartbeats)
    assert [r for r in http if r["path"] == f"/api/agent/intel/{AGENT_ID}/sync"]
    assert count("zelto_agent", r"Running anomaly scan as requested\.\.\.") >= 1
    assert writer.written >= SOAK_SECONDS / FILE_PERIOD - 5
    if writer.written >= EICAR_EVERY:
        assert [r for r in grpc if r.get("method") == "SubmitDetection"], "no detection of the test file"

    errors = [(t, m) for level, t, m in found if level == "ERROR"]
    print("error lines:", Counter(f"{t}: {m[:60]}" for t, m in errors))
    print("resident memory (s, kB):", samples["rss"][::30])
    # The provoked errors did occur, so the list above is not stale.
    if len(polls) >= 4:
        assert any(t == "zelto_agent" and m.startswith("Task poll failed: ") for t, m in errors)
    if cycles >= 6:
        assert any(m.startswith("Failed to submit results: ") for _, m in errors)
    unexpected = [(t, m) for t, m in errors
                  if not any(t == target and re.fullmatch(pattern, m) for target, pattern in PROVOKED_ERRORS)]
    assert not unexpected, f"error lines the scenario does not provoke: {unexpected}"

    rss_base, rss_end = summary["rss"]
    assert rss_end <= rss_base * (1 + MEMORY_GROWTH_LIMIT), \
        f"resident memory grew from {rss_base} kB to {rss_end} kB: {samples['rss']}"
    threads_base, threads_end = summary["threads"]
    assert threads_end <= threads_base, f"threads grew from {threads_base} to {threads_end}"
    fds_base, fds_end = summary["fds"]
    assert fds_end <= fds_base + 2, descriptor_growth(descriptors, samples["fds"])
