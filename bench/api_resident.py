"""Resident size of the real daemon under local API load, inside scripts/sandbox.

bench/run starts this as root inside the sandbox (private /etc, /var/log, /var/run and /tmp,
its own loopback), so that the daemon's fixed paths belong to the run:

    scripts/sandbox -- /usr/bin/python3 bench/api_resident.py --agent BIN --seconds S --clients CPUS

It places an alert log of 100 lines where the daemon serves it from, starts the fake
management server and the daemon with its usual settings, and waits until the local API
answers. It takes the daemon's VmRSS once the daemon has settled (idle), then loads
/api/alerts for S seconds (the first half over HTTP/1.1 with wrk, the second over HTTP/2
with h2load, 64 connections, the load tools on the given CPUs), and takes VmRSS again.
Prints one JSON object on standard output: {"idle_kib": n, "loaded_kib": n, "failures": n}.
Every wait is bounded; everything it starts is ended before it returns.
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "blackbox"))
sys.path.insert(0, str(HERE.parent / "tests" / "fake_server"))
sys.path.insert(0, str(HERE))
from conftest import in_sandbox, install_agent, write_config  # noqa: E402
from write_to_alert import daemon_beside_fake_server  # noqa: E402


def bench_run_module():
    """bench/run as a module: its load runs and alert log lines, the same as its other rows use."""
    loader = importlib.machinery.SourceFileLoader("bench_run", str(HERE / "run"))
    spec = importlib.util.spec_from_loader("bench_run", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


BENCH = bench_run_module()
SERVED_ALERT_LOG = Path("/var/log/veldcrest-agent/alert.log")
TOKEN_FILE = Path("/var/run/zelto/token")
AGENT_DIR = Path("/opt/zelto-bench-resident")
PORT = 7823
START_WAIT = 60.0
# The daemon's start-up work (intel sync, first inventory and detection cycles) is over by then.
SETTLE_SECONDS = 10.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--clients", required=True, help="CPUs of the load tools, as taskset takes them")
    args = parser.parse_args()
    if not in_sandbox() or os.geteuid() != 0:
        sys.exit("api_resident.py runs as root inside scripts/sandbox")

    home = Path("/tmp/zelto-bench-home")
    home.mkdir(parents=True, exist_ok=True)
    SERVED_ALERT_LOG.parent.mkdir(parents=True, exist_ok=True)
    SERVED_ALERT_LOG.write_text(BENCH.alert_lines(100))
    agent = install_agent(args.agent, AGENT_DIR)
    write_config({"agent": {"server_url": "http://127.0.0.1:50051", "agent_id": "bench-agent"}})
    clients = [int(cpu) for cpu in args.clients.split(",")]

    with daemon_beside_fake_server(agent, home) as (daemon, out_path):
        BENCH.wait_until(lambda: TOKEN_FILE.exists() and TOKEN_FILE.read_text().strip(), START_WAIT,
                         "the local API token")
        token = TOKEN_FILE.read_text().strip()
        url = f"http://127.0.0.1:{PORT}/api/alerts"
        request = urllib.request.Request(url, headers={"x-agent-token": token})

        def answers():
            try:
                with urllib.request.urlopen(request, timeout=5) as answer:
                    return answer.status == 200
            except OSError:
                return False

        BENCH.wait_until(answers, START_WAIT, "the local API's first answer")
        time.sleep(SETTLE_SECONDS)
        idle = BENCH.resident_kib(daemon.pid)
        with tempfile.TemporaryDirectory() as scratch:
            half = max(1, args.seconds // 2)
            failures = BENCH.load(url, "h1", half, token, clients, Path(scratch))[2]
            failures += BENCH.load(url, "h2", args.seconds - half, token, clients, Path(scratch))[2]
        loaded = BENCH.resident_kib(daemon.pid)
        if daemon.poll() is not None:
            raise RuntimeError("the daemon ended under load:\n" + out_path.read_text(errors="replace")[-4000:])
        print(json.dumps({"idle_kib": idle, "loaded_kib": loaded, "failures": failures}))


if __name__ == "__main__":
    main()
