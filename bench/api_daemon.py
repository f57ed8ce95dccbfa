"""The real daemon's local API beside nginx, inside scripts/sandbox.

bench/run starts this as root inside the sandbox (private /etc, /var/log, /var/run and /tmp,
its own loopback), so that the daemon's fixed paths belong to the run:

    scripts/sandbox -- /usr/bin/python3 bench/api_daemon.py --agent BIN --servers 0,1,2,3 \\
        --clients 4,5,6,7 [--pairs 5] [--seconds 5] [--only quiet,crowd,changing] \\
        [--placements all,one] [--connections 64,1024] [--periods 0.05,0.005]

(--only, --placements, --connections and --periods pick some rows only; a period of 0 runs a
changing-log row on a log that stands still.)

For each placement (the servers on the CPUs of --servers, then both on its first one) it
starts the fake management server and the daemon with its usual settings and one watched
folder (through taskset, so that its worker count follows its CPUs), and nginx with the
settings of a production site (sendfile, open_file_cache, one worker per CPU), serving the
daemon's own answers as static files. The load tools (wrk, h2load) run on the CPUs of
--clients. The rows:

- /api/alerts with 10 and 100 alert lines and /api/status, HTTP/1.1 and HTTP/2, 64 connections;
- /api/alerts (10 lines), 512 HTTP/1.1 connections (four CPUs only);
- /api/alerts (100 lines to begin with) while detections arrive every 50 ms and every 5 ms,
  HTTP/1.1, 64 and 1,024 connections: the antivirus test file is written into the watched
  folder at that pace, and each detection appends its line to the served alert log. The same
  files are written while nginx is measured (so the daemon does the same work beside it), and
  nginx's file is replaced by one of the same size at the same pace.

Pairs are interleaved, the order swapped from pair to pair. Prints one JSON object on
standard output: {"rows": [{"job", "measure", "ours", "peer", "rps_target", "p99_target",
"failures", "connections"}], "failures": n, "detections_per_second": {...}}.
Every wait is bounded; everything it starts is ended before it returns.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "blackbox"))
sys.path.insert(0, str(HERE.parent / "tests" / "fake_server"))
sys.path.insert(0, str(HERE))
from api_resident import BENCH, SERVED_ALERT_LOG, TOKEN_FILE  # noqa: E402
from conftest import in_sandbox  # noqa: E402
from write_to_alert import EICAR, daemon_beside_fake_server, prepare_watching_daemon, stop  # noqa: E402

AGENT_DIR = Path("/opt/zelto-bench-api")
WATCHED = Path("/tmp/zelto-bench-api-watched")
NGINX_DIR = Path("/tmp/zelto-bench-nginx")
PORT = 7823
START_WAIT = 60.0
# The daemon's start-up work (intel sync, first inventory and detection cycles) is over by then.
SETTLE_SECONDS = 5.0

NGINX_CONF = """daemon off;
master_process on;
worker_processes {workers};
worker_rlimit_nofile 65536;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  sendfile on;
  tcp_nodelay on;
  open_file_cache max=1000 inactive=20s;
  open_file_cache_valid 30s;
  open_file_cache_min_uses 2;
  open_file_cache_errors on;
  client_body_temp_path {dir}/temp/body;
  proxy_temp_path {dir}/temp/proxy;
  fastcgi_temp_path {dir}/temp/fastcgi;
  uwsgi_temp_path {dir}/temp/uwsgi;
  scgi_temp_path {dir}/temp/scgi;
  keepalive_requests 100000000;
  server {{
    listen 127.0.0.1:{h1};
    root {dir}/www;
    location /api/ {{ default_type application/json; }}
  }}
  # HTTP/2 as a production site serves it, over TLS, where sendfile has no part; on a
  # cleartext listener nginx would send each answer's frame head and its file apart and
  # hold every answer about 40 ms (some 1,400 answers per second).
  server {{
    listen 127.0.0.1:{h2} http2;
    sendfile off;
    root {dir}/www;
    location /api/ {{ default_type application/json; }}
  }}
}}
"""


def note(text):
    print(text, file=sys.stderr, flush=True)


class Nginx:
    """nginx on the given CPUs, serving what it is given under /api/."""

    def __init__(self, cpus):
        self.dir = NGINX_DIR
        shutil.rmtree(self.dir, ignore_errors=True)
        (self.dir / "temp").mkdir(parents=True)
        (self.dir / "www" / "api").mkdir(parents=True)
        for path in [self.dir, self.dir / "www", self.dir / "www" / "api"]:
            path.chmod(0o755)
        self.h2, self.h1 = BENCH.free_ports(2)
        (self.dir / "nginx.conf").write_text(NGINX_CONF.format(workers=len(cpus), dir=self.dir, h2=self.h2,
                                                               h1=self.h1))
        self.cpus = cpus
        self.process = None

    def serve(self, route, body):
        """Replaces the file behind /api/{route} (nginx started as root serves as nobody)."""
        fresh = self.dir / "www" / "api" / f".{route}.new"
        fresh.write_bytes(body)
        fresh.chmod(0o644)
        fresh.replace(self.dir / "www" / "api" / route)

    def start(self):
        self.process = subprocess.Popen(["taskset", "-c", ",".join(map(str, self.cpus)), "/usr/sbin/nginx", "-p",
                                         str(self.dir), "-e", str(self.dir / "error.log"), "-c",
                                         str(self.dir / "nginx.conf")], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

        def up():
            if self.process.poll() is not None:
                raise RuntimeError("nginx ended: " + (self.dir / "error.log").read_text())
            try:
                fetch(f"http://127.0.0.1:{self.h1}/api/status", "")
                return True
            except OSError:
                return False

        BENCH.wait_until(up, 10, "nginx")

    def url(self, route, proto):
        return f"http://127.0.0.1:{self.h2 if proto == 'h2' else self.h1}/api/{route}"

    def stop(self):
        if self.process:
            stop(self.process)


def fetch(url, token):
    request = urllib.request.Request(url, headers={"x-agent-token": token})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=5) as answer:
        return answer.read()


class Detections:
    """While in use, writes the antivirus test file into the watched folder every `period`
    seconds (a new name each time) and, when given, calls also() after each write."""

    def __init__(self, period, also=None):
        self.period, self.also = period, also
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.written = 0

    def run(self):
        next_at = time.monotonic()
        while not self.stopped.is_set():
            next_at += self.period
            (WATCHED / f"detected-{os.getpid()}-{time.monotonic_ns()}.com").write_bytes(EICAR)
            self.written += 1
            if self.also:
                self.also()
            pause = next_at - time.monotonic()
            if pause > 0:
                self.stopped.wait(pause)
            else:
                next_at = time.monotonic()

    def __enter__(self):
        # A period of 0: no detections (the same row on a log that stands still).
        if self.period > 0:
            self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopped.set()
        if self.thread.is_alive():
            self.thread.join(timeout=10)


def line_count(path):
    try:
        with open(path, "rb") as log:
            return sum(1 for _ in log)
    except FileNotFoundError:
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--servers", required=True, help="CPUs of the servers, as taskset takes them")
    parser.add_argument("--clients", required=True, help="CPUs of the load tools, as taskset takes them")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--only", default="quiet,crowd,changing",
                        help="the rows to run: quiet (64 connections), crowd (512), changing (detections arriving)")
    parser.add_argument("--placements", default="all,one",
                        help="all (the CPUs of --servers), one (its first CPU), or both")
    parser.add_argument("--connections", default="64,1024", help="connections of the changing-log rows")
    parser.add_argument("--periods", default="0.05,0.005", help="seconds between detections of the changing-log rows")
    args = parser.parse_args()
    only = set(args.only.split(","))
    if not in_sandbox() or os.geteuid() != 0:
        sys.exit("api_daemon.py runs as root inside scripts/sandbox")
    # 1,024 connections for the load tools, and as many for the servers they start.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    servers = [int(cpu) for cpu in args.servers.split(",")]
    clients = [int(cpu) for cpu in args.clients.split(",")]
    agent, home = prepare_watching_daemon(args.agent, AGENT_DIR, WATCHED)
    rows, failures, rates = [], 0, {}
    scratch = Path(tempfile.mkdtemp(prefix="zelto-bench-load-"))

    def pair_row(job, ours, peer, connections, rps_target=">= 0.8x nginx", p99_target="<= 1.5x nginx"):
        nonlocal failures
        failures += sum(x[2] for x in ours)
        rows.append({"job": job, "ours": ours, "peer": peer, "rps_target": rps_target, "p99_target": p99_target,
                     "connections": connections})

    placements = [{"all": servers, "one": servers[:1]}[name] for name in args.placements.split(",")]
    for placement in placements:
        where = f"{len(placement)} CPU{'s' if len(placement) > 1 else ''}"
        SERVED_ALERT_LOG.write_text(BENCH.alert_lines(100))
        prefix = ["taskset", "-c", ",".join(map(str, placement))]
        with daemon_beside_fake_server(agent, home, prefix=prefix) as (daemon, out_path):
            nginx = Nginx(placement)
            try:
                BENCH.wait_until(lambda: TOKEN_FILE.exists() and TOKEN_FILE.read_text().strip(), START_WAIT,
                                 "the local API token")
                token = TOKEN_FILE.read_text().strip()
                ours_url = lambda route, proto: f"http://127.0.0.1:{PORT}/api/{route}"  # noqa: E731

                def answers():
                    try:
                        return bool(fetch(ours_url("status", "h1"), token))
                    except OSError:
                        return False

                BENCH.wait_until(answers, START_WAIT, "the local API's first answer")
                marker = f"Started real-time monitoring on: {WATCHED}"
                BENCH.wait_until(lambda: marker in out_path.read_text(errors="replace"), START_WAIT, "the file watch")
                time.sleep(SETTLE_SECONDS)
                nginx.serve("status", fetch(ours_url("status", "h1"), token))
                nginx.start()

                # The file nginx serves for each route. Its open_file_cache keeps a file's
                # descriptor for 30 s in each worker, so a quiet row's answer gets a file of its
                # own: a replaced one would still be served, at its old size, for that long.
                peer_route = {}

                def run(which, route, proto, connections=64):
                    url = ours_url(route, proto) if which == "ours" else nginx.url(peer_route.get(route, route), proto)
                    return BENCH.load(url, proto, args.seconds, token, clients, scratch, connections=connections)

                def pairs(route, proto, connections=64):
                    return BENCH.interleaved(args.pairs, lambda: run("ours", route, proto, connections),
                                             lambda: run("nginx", route, proto, connections))

                for lines in (10, 100) if only & {"quiet", "crowd"} else ():
                    SERVED_ALERT_LOG.write_text(BENCH.alert_lines(lines))
                    time.sleep(0.1)
                    body = fetch(ours_url("alerts", "h1"), token)
                    peer_route["alerts"] = f"alerts-{lines}"
                    nginx.serve(peer_route["alerts"], body)
                    routes = (("alerts", "status") if lines == 100 else ("alerts",)) if "quiet" in only else ()
                    for route in routes:
                        for proto in ("h1", "h2"):
                            note(f"== api: /api/{route} ({lines} alert lines) {proto}, the daemon on {where}")
                            a, b = pairs(route, proto)
                            label = f"/api/alerts ({lines} lines, {len(body):,} B)" if route == "alerts" else \
                                f"/api/status ({len(fetch(ours_url('status', 'h1'), token)):,} B)"
                            pair_row(f"{label}, {'HTTP/1.1 wrk' if proto == 'h1' else 'HTTP/2 h2load'}, 64 conn, "
                                     f"{where}", a, b, 64)
                    if lines == 10 and len(placement) > 1 and "crowd" in only:
                        note(f"== api: /api/alerts ({lines} alert lines) h1, 512 connections, the daemon on {where}")
                        a, b = pairs("alerts", "h1", 512)
                        pair_row(f"/api/alerts ({lines} lines), HTTP/1.1 wrk, 512 conn, {where}", a, b, 512, "",
                                 "<= 2x nginx")

                # Detections arriving: the alert log begins with 100 lines, and every
                # detection adds one.
                peer_route.clear()
                for period in [float(p) for p in args.periods.split(",")] if "changing" in only else ():
                    for connections in [int(c) for c in args.connections.split(",")]:
                        SERVED_ALERT_LOG.write_text(BENCH.alert_lines(100))
                        time.sleep(0.1)
                        body = fetch(ours_url("alerts", "h1"), token)
                        nginx.serve("alerts", body)
                        every = f"{period * 1000:g} ms"
                        arriving = f"a detection every {every}" if period > 0 else "no detection"
                        note(f"== api: /api/alerts h1, a detection every {every}, {connections} connections, "
                             f"the daemon on {where}")
                        seen = []

                        def ours_run():
                            before = line_count(SERVED_ALERT_LOG)
                            began = time.monotonic()
                            with Detections(period):
                                result = run("ours", "alerts", "h1", connections)
                            seen.append((line_count(SERVED_ALERT_LOG) - before) / (time.monotonic() - began))
                            return result

                        def peer_run():
                            with Detections(period, lambda: nginx.serve("alerts", body)):
                                return run("nginx", "alerts", "h1", connections)

                        a, b = BENCH.interleaved(args.pairs, ours_run, peer_run)
                        job = (f"/api/alerts (100 lines), {arriving}, HTTP/1.1 wrk, "
                               f"{connections} conn, {where}")
                        rates[job] = sum(seen) / len(seen) if seen else 0.0
                        pair_row(job, a, b, connections)
                        for path in WATCHED.iterdir():
                            path.unlink()
                if daemon.poll() is not None:
                    raise RuntimeError("the daemon ended under load:\n" + out_path.read_text(errors="replace")[-4000:])
            finally:
                nginx.stop()
    shutil.rmtree(scratch, ignore_errors=True)
    print(json.dumps({"rows": rows, "failures": failures, "detections_per_second": rates}))


if __name__ == "__main__":
    main()
