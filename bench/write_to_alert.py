"""Write-to-alert latency of the real daemon beside inotifywait, inside scripts/sandbox.

bench/run starts this as root inside the sandbox (private /etc, /var/log and /tmp, its own
loopback), so that the daemon's fixed paths belong to the run:

    scripts/sandbox -- /usr/bin/python3 bench/write_to_alert.py --agent BIN --count N

It starts the fake management server, the daemon with detection on and one watched folder,
and `inotifywait -m -e close_write` on the same folder. Then, one file at a time, it writes
the antivirus test file under a new name and takes two times from the moment the write
began: when inotifywait reports the closed file, and when the first line naming the file
appears in the alert log that the local API serves (followed through inotify on its folder,
so that both times come from the same kind of wake-up). Prints one JSON object on standard
output: {"inotifywait": [seconds...], "daemon": [seconds...], "lost": n}. With
--submit-delay the server holds each detection's gRPC submission that many seconds. With
--flood N the daemon watches a second folder too, and a child process creates N harmless files
there (small text files of 100 B to 4 KiB, each under a new name) at an even pace while the timed
writes go on, from just before the first counted write to just after the last; the output then
also holds {"flood": {"files": n, "seconds": s, "during": writes made while it ran}}. Every wait
is bounded; everything it starts is ended before it returns.
"""

import argparse
import contextlib
import ctypes
import json
import os
import select
import shlex
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "blackbox"))
sys.path.insert(0, str(HERE.parent / "tests" / "fake_server"))
from conftest import daemon_environment, in_sandbox, install_agent, write_config  # noqa: E402
from fake_server import FakeServer  # noqa: E402

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
SERVED_ALERT_LOG = Path("/var/log/veldcrest-agent/alert.log")
AGENT_DIR = Path("/opt/zelto-bench")
START_WAIT = 60.0
EVENT_WAIT = 10.0
POLL = 0.0005
WARM_UP = 5


def wait_for(predicate, timeout, what):
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if predicate():
            return
        time.sleep(0.02)
    raise RuntimeError(f"timed out waiting for {what}")


class LineWatcher:
    """Reads a child's standard output in a thread, stamping each line on arrival."""

    def __init__(self, stream):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            stamp = time.monotonic()
            with self._lock:
                self.lines.append((stamp, raw.decode(errors="replace").rstrip("\n")))

    def arrival(self, text):
        with self._lock:
            for stamp, line in self.lines:
                if text in line:
                    return stamp
        return None


class AlertLogWatcher:
    """Follows the served alert log, woken by inotify on its folder (the same kind of wake-up
    as inotifywait's), stamping each new line as it is read."""

    IN_NONBLOCK = 0o4000
    IN_CLOEXEC = 0o2000000
    IN_MODIFY = 0x2
    IN_CREATE = 0x100

    def __init__(self, path):
        self.path = path
        self.offset = path.stat().st_size if path.exists() else 0
        self.tail = b""
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, str(path.parent).encode(), self.IN_MODIFY | self.IN_CREATE) < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {path.parent}")

    def close(self):
        os.close(self.fd)

    def _drain(self):
        try:
            while os.read(self.fd, 65536):
                pass
        except BlockingIOError:
            pass

    def wait_for(self, text, until):
        """The time of the wake-up after which the line naming `text` was read (the
        moment the line was there to be read, as inotifywait's line is stamped on arrival);
        none when it did not come before `until`."""
        needle = text.encode()
        woke = time.monotonic()
        while True:
            # Events are taken before the file is read: a change after the read wakes the
            # next wait, none is lost between the two.
            self._drain()
            try:
                size = self.path.stat().st_size
            except FileNotFoundError:
                size = 0
            if size > self.offset:
                with open(self.path, "rb") as log:
                    log.seek(self.offset)
                    chunk = log.read(size - self.offset)
                self.offset += len(chunk)
                data = self.tail + chunk
                *complete, self.tail = data.split(b"\n")
                if any(needle in line for line in complete):
                    return woke
                continue
            left = until - time.monotonic()
            if left <= 0:
                return None
            select.select([self.fd], [], [], left)
            woke = time.monotonic()


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


@contextlib.contextmanager
def daemon_beside_fake_server(agent, home, submit_delay=0.0, prefix=()):
    """The fake management server (every answer 200 "{}"; each detection's gRPC submission
    held `submit_delay` seconds) and the daemon started beside it (through `prefix`, such as
    a taskset command), its output in home/agent.stdout: gives (daemon, output path); on the
    way out the daemon is stopped and the server closed."""
    with FakeServer(grpc_port=50051, http_port=80) as server:
        server.set_default({"status": 200, "body": "{}"})
        if submit_delay > 0:
            server.script({"grpc": "SubmitDetection", "delay": submit_delay})
        out_path = home / "agent.stdout"
        with open(out_path, "wb") as out:
            daemon = subprocess.Popen([*prefix, str(agent)], env=daemon_environment(home), stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=subprocess.STDOUT)
        try:
            yield daemon, out_path
        finally:
            stop(daemon)


def prepare_watching_daemon(agent_bin, agent_dir, watched, also_watched=()):
    """The daemon installed in `agent_dir` with a config that watches `watched` (and the
    folders of `also_watched`; all made when missing) and detects, beside the fake server; the
    folders it needs made: (agent, home)."""
    for folder in (watched, *also_watched):
        folder.mkdir(parents=True, exist_ok=True)
    home = Path("/tmp/zelto-bench-home")
    home.mkdir(parents=True, exist_ok=True)
    SERVED_ALERT_LOG.parent.mkdir(parents=True, exist_ok=True)
    agent = install_agent(agent_bin, agent_dir)
    write_config({
        "agent": {"server_url": "http://127.0.0.1:50051", "agent_id": "bench-agent"},
        "telemetry": {"collect_files": True, "monitor_paths": [str(f) for f in (watched, *also_watched)]},
        "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True},
    })
    return agent, home


# The flood's writer, a process of its own so that its writes do not hold up the timed ones:
# argv folder, files, seconds. Prints the monotonic times of its first and last file.
FLOOD_WRITER = """
import os, sys, time
folder, files, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
line = b"harmless line of text in a file of a build or a checkout\\n"
start = time.monotonic()
for i in range(files):
    due = start + seconds * i / files
    ahead = due - time.monotonic()
    if ahead > 0.001:
        time.sleep(ahead)
    fd = os.open(f"{folder}/harmless-{i:05d}.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, line * (2 + i % 72))
    finally:
        os.close(fd)
print(start, time.monotonic(), flush=True)
"""
FLOOD_FOLDER = Path("/tmp/zelto-bench-flood")
# The flood's pace: spread over the time the timed writes are expected to take, each write
# taking about this much beside the gap.
WRITE_ESTIMATE = 0.0015


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--gap", type=float, default=0.02, help="seconds between two writes")
    parser.add_argument("--submit-delay", type=float, default=0.0,
                        help="seconds the server holds each detection's submission")
    parser.add_argument("--wrapper", default="", help="a command the daemon is started through (strace, perf)")
    parser.add_argument("--flood", type=int, default=0,
                        help="harmless files created in another watched folder while the timed writes go on")
    parser.add_argument("--flood-seconds", type=float, default=None,
                        help="the time the flood is spread over (0: as fast as it goes; default: the timed writes)")
    args = parser.parse_args()
    if not in_sandbox() or os.geteuid() != 0:
        sys.exit("write_to_alert.py runs as root inside scripts/sandbox")

    watched = Path("/tmp/zelto-bench-watched")
    agent, home = prepare_watching_daemon(args.agent, AGENT_DIR, watched, (FLOOD_FOLDER,) if args.flood else ())

    with daemon_beside_fake_server(agent, home, args.submit_delay, shlex.split(args.wrapper)) as (_, out_path):
        inotify = None
        alerts = None
        flood = None
        try:
            marker = f"Started real-time monitoring on: {watched}"
            wait_for(lambda: marker in out_path.read_text(errors="replace"), START_WAIT, "the file watch")
            inotify = subprocess.Popen(["inotifywait", "-m", "-e", "close_write", "--format", "%w%f",
                                        str(watched)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            lines = LineWatcher(inotify.stdout)
            notes = LineWatcher(inotify.stderr)
            wait_for(lambda: notes.arrival("Watches established") is not None, START_WAIT, "inotifywait")
            alerts = AlertLogWatcher(SERVED_ALERT_LOG)
            peer, ours, lost, began_at = [], [], 0, []
            # The first writes warm both sides up (the daemon's first detection cycle runs
            # at its start) and are not counted.
            for i in range(-WARM_UP, args.count):
                if i == 0 and args.flood:
                    seconds = args.count * (args.gap + WRITE_ESTIMATE) if args.flood_seconds is None else args.flood_seconds
                    flood = subprocess.Popen([sys.executable, "-c", FLOOD_WRITER, str(FLOOD_FOLDER), str(args.flood),
                                              str(seconds)], stdout=subprocess.PIPE, text=True)
                name = f"written-{i:05d}.com" if i >= 0 else f"warm-up-{-i}.com"
                path = watched / name
                began = time.monotonic()
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    os.write(fd, EICAR)
                finally:
                    os.close(fd)
                until = began + EVENT_WAIT
                alerted = alerts.wait_for(name, until)
                delivered = None
                while delivered is None and time.monotonic() < until:
                    delivered = lines.arrival(str(path))
                    if delivered is None:
                        time.sleep(POLL)
                if i >= 0 and (alerted is None or delivered is None):
                    lost += 1
                elif i >= 0:
                    ours.append(alerted - began)
                    peer.append(delivered - began)
                    began_at.append(began)
                time.sleep(args.gap)
            result = {"inotifywait": peer, "daemon": ours, "lost": lost}
            if flood is not None:
                out, _ = flood.communicate(timeout=EVENT_WAIT + args.flood * 0.001)
                first, last = (float(t) for t in out.split())
                result["flood"] = {"files": args.flood, "seconds": last - first,
                                   "during": sum(1 for t in began_at if first <= t <= last)}
            print(json.dumps(result))
        finally:
            if alerts is not None:
                alerts.close()
            if inotify is not None:
                stop(inotify)
            if flood is not None:
                stop(flood)


if __name__ == "__main__":
    main()
