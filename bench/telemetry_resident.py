"""Peak resident size of the real daemon on a crowded machine, inside scripts/sandbox.

bench/run starts this as root inside the sandbox (private /etc, /var/log, /var/run and /tmp,
its own loopback and process table), so that the daemon's fixed paths belong to the run:

    scripts/sandbox -- /usr/bin/python3 bench/telemetry_resident.py --agent BIN [--cycles 10] \\
        [--processes 3000] [--connections 5000] [--wrapper 'heaptrack -o FILE']

It starts PROCESSES sleeping children and CONNECTIONS loopback TCP connections (two sockets
each, held by this process), then the fake management server (an IOC session is opened, every
upload accepted) and the daemon with its usual settings, and waits until the daemon has ended
CYCLES telemetry cycles (each one lists every process and socket, scans them, writes the
inventory file and uploads the report). Prints one JSON object on standard output:
{"hwm_kib": n, "rss_kib": n, "cycles": n, "processes": n, "sockets": n}, the kernel's
high-water mark of the daemon's resident size (VmHWM) and its VmRSS at the end.
Every wait is bounded; everything it starts is ended before it returns.
"""

import argparse
import json
import os
import resource
import shlex
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "blackbox"))
sys.path.insert(0, str(HERE.parent / "tests" / "fake_server"))
sys.path.insert(0, str(HERE))
from conftest import daemon_environment, in_sandbox, install_agent, write_config  # noqa: E402
from fake_server import FakeServer  # noqa: E402
from write_to_alert import stop  # noqa: E402

AGENT_DIR = Path("/opt/zelto-bench-telemetry")
CYCLE_DONE = ("Telemetry batch processed successfully", "Failed to collect/send telemetry")
# A cycle every 10 s by default: ten of them, with the start, in well under this.
CYCLE_WAIT = 60.0


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Crowd:
    """Sleeping children and loopback connections, all ended on exit."""

    def __init__(self, processes, connections):
        self.children = [subprocess.Popen(["/bin/sleep", "900"], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                         for _ in range(processes)]
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.sockets = []
        port = self.listener.getsockname()[1]
        for _ in range(connections):
            client = socket.create_connection(("127.0.0.1", port))
            server, _ = self.listener.accept()
            self.sockets += [client, server]

    def close(self):
        for s in self.sockets:
            s.close()
        self.listener.close()
        for child in self.children:
            child.kill()
        for child in self.children:
            child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--cycles", type=int, default=10)
    parser.add_argument("--processes", type=int, default=3000)
    parser.add_argument("--connections", type=int, default=5000)
    parser.add_argument("--wrapper", default="", help="a command the daemon is started through (heaptrack)")
    args = parser.parse_args()
    if not in_sandbox() or os.geteuid() != 0:
        sys.exit("telemetry_resident.py runs as root inside scripts/sandbox")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    home = Path("/tmp/zelto-bench-home")
    home.mkdir(parents=True, exist_ok=True)
    agent = install_agent(args.agent, AGENT_DIR)
    # Telemetry and detection as the daemon's defaults have them; the antivirus pass, the
    # protection engine and the network tasks stay off, as bench/run measures them elsewhere.
    write_config({
        "agent": {"server_url": "http://127.0.0.1:50051", "agent_id": "bench-agent"},
        "telemetry": {"enabled": True, "batch_interval_seconds": 10, "collect_processes": True,
                      "collect_files": True, "collect_network": True, "collect_services": True,
                      "collect_logs": True, "monitor_paths": None, "log_paths": None},
        "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True,
                      "rule_enabled": True, "anomaly_enabled": True},
    })
    crowd = Crowd(args.processes, args.connections)
    try:
        with FakeServer(grpc_port=50051, http_port=80) as server:
            server.set_default({"status": 200, "body": "{}"})
            server.script({"method": "POST", "path": "/api/ioc/session/start", "json": {"session_id": 7}})
            out_path = home / "agent.stdout"
            with open(out_path, "wb") as out:
                daemon = subprocess.Popen([*shlex.split(args.wrapper), str(agent)], env=daemon_environment(home),
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            try:
                cycles = 0
                until = time.monotonic() + CYCLE_WAIT * args.cycles
                while cycles < args.cycles:
                    if daemon.poll() is not None or time.monotonic() > until:
                        raise RuntimeError(f"{cycles} telemetry cycles ended, then the daemon stopped or the time "
                                           "was up:\n" + out_path.read_text(errors="replace")[-4000:])
                    time.sleep(0.2)
                    text = out_path.read_text(errors="replace")
                    cycles = sum(text.count(done) for done in CYCLE_DONE)
                # The agent's own pid: a wrapper runs it as its child.
                pid = daemon.pid
                if args.wrapper:
                    found = subprocess.run(["pgrep", "-f", "-n", str(AGENT_DIR)], capture_output=True, text=True)
                    pid = int(found.stdout.split()[0]) if found.stdout.strip() else pid
                hwm, rss = status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")
            finally:
                stop(daemon)
    finally:
        crowd.close()
    print(json.dumps({"hwm_kib": hwm, "rss_kib": rss, "cycles": cycles, "processes": args.processes,
                      "sockets": 2 * args.connections}))


if __name__ == "__main__":
    main()
