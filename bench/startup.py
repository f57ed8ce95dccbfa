"""Start-up of the real daemon with the largest hash list stored, beside a start with a small
one, inside scripts/sandbox.

bench/run starts this as root inside the sandbox (private /etc, /var/log, /var/run and /tmp,
its own loopback):

    scripts/sandbox -- /usr/bin/python3 bench/startup.py --agent BIN --pairs N

It stores a small list (20 digests) and the largest list the reader admits (512 MiB, about
6.9 million digests) in two signature directories, lets a first start with the large list
build the set kept beside it (as the first start after a download does), then starts the
daemon N times with each, interleaved, beside the fake management server. Each start is timed
from the spawn to the line "Agent started successfully. All modules running." and to the line
that the list is in. Prints one JSON object on standard output: {"small": [seconds, ...],
"large": [...], "large_in": [...], "small_in": [...], "digests": n}. Every wait is bounded;
everything it starts is ended before it returns.
"""

import argparse
import json
import os
import re
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "blackbox"))
sys.path.insert(0, str(HERE.parent / "tests" / "fake_server"))
sys.path.insert(0, str(HERE))
from conftest import in_sandbox, install_agent, write_config  # noqa: E402
from large_hash_list import largest_count, write_list  # noqa: E402
from write_to_alert import daemon_beside_fake_server  # noqa: E402

AGENT_DIR = Path("/opt/zelto-bench-startup")
STARTED = "Agent started successfully. All modules running."
START_WAIT = 60.0
LOAD_WAIT = 600.0


def timed_start(agent, home, signature_dir, digests):
    """Seconds from the spawn to the start-up's last line and to the list being in."""
    write_config({"agent": {"server_url": "http://127.0.0.1:50051", "agent_id": "bench-agent"},
                  "av": {"signature_path": str(signature_dir)}})
    loaded = f"Loaded {digests} file hashes into memory for O(1) lookup"
    began = time.perf_counter()
    started = None
    with daemon_beside_fake_server(agent, home) as (daemon, out_path):
        until = began + LOAD_WAIT
        while time.perf_counter() < until:
            text = out_path.read_text(errors="replace")
            now = time.perf_counter()
            if started is None and STARTED in text:
                started = now - began
            if started is not None and loaded in text:
                return started, now - began
            if daemon.poll() is not None:
                raise RuntimeError("the daemon ended:\n" + text[-4000:])
            if started is None and now - began > START_WAIT:
                break
            time.sleep(0.002)
        raise RuntimeError(f"no start-up line or no {loaded!r} in time:\n" + out_path.read_text()[-4000:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--pairs", type=int, default=5)
    args = parser.parse_args()
    if not in_sandbox() or os.geteuid() != 0:
        sys.exit("startup.py runs as root inside scripts/sandbox")

    home = Path("/tmp/zelto-bench-home")
    home.mkdir(parents=True, exist_ok=True)
    agent = install_agent(args.agent, AGENT_DIR)
    small, large = Path("/tmp/zelto-bench-small-list"), Path("/tmp/zelto-bench-large-list")
    small.mkdir(exist_ok=True)
    large.mkdir(exist_ok=True)
    write_list(small / "signatures.json", 20, seed=1)
    count = largest_count()
    write_list(large / "signatures.json", count, seed=2)
    time.sleep(2.5)  # the list settles, so that the set built from it is kept for later starts
    timed_start(agent, home, large, count)
    if not (large / "signatures.set").exists():
        raise RuntimeError("the first start kept no set beside the largest list")
    result = {"small": [], "large": [], "small_in": [], "large_in": [], "digests": count}
    for i in range(args.pairs):
        order = [("small", small, 20), ("large", large, count)]
        for name, folder, digests in order if i % 2 == 0 else reversed(order):
            started, loaded = timed_start(agent, home, folder, digests)
            result[name].append(started)
            result[f"{name}_in"].append(loaded)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
