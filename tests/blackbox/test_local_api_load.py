"""The local API of the real daemon under hostile load and as the dashboard's view of it:
/api/status stays answered within 1 s while 1,000 silent or trickling connections are open;
HTTP/2 streams that never end (with PINGs to keep their connections alive) leave the daemon's
resident memory bounded; 512 keep-alive clients at once are all answered, none closed;
connections whose compressed headers expand enormously are closed
at little cost; a detection (the EICAR test file in a watched folder) turns the
status to "warning" with its count; /api/logs serves the newest day file of the agent log;
the worker threads follow the CPUs the daemon may run on."""

import calendar
import json
import os
import re
import resource
import selectors
import socket
import struct
import threading
import time
from pathlib import Path

import pytest

from conftest import install_agent, remove, settled_thread_names, thread_table, wait_until


PORT = 7823
TOKEN_FILE = Path("/var/run/zelto/token")
LOG_BASE = Path("/var/log/veldcrest-agent/agent.log")
SERVED_ALERT_LOG = Path("/var/log/veldcrest-agent/alert.log")
AGENT_DIR = Path("/opt/zelto-local-api-load")
START_WAIT = 30.0
DETECTION_WAIT = 30.0
LISTENING = r"IPC server listening on 127\.0\.0\.1:7823$"
STARTED = r"Agent started successfully\. All modules running\.$"
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
WORKER = "zelto-worker"
# How long a request may take to arrive whole before the server closes its connection (the
# local API's request limit).
REQUEST_LIMIT = 5.0


@pytest.fixture(autouse=True)
def clean_state():
    for path in (TOKEN_FILE.parent, SERVED_ALERT_LOG, LOG_BASE.parent):
        remove(path)
    yield
    remove(TOKEN_FILE.parent)


@pytest.fixture(scope="module", autouse=True)
def many_descriptors():
    """Room for a thousand client sockets in this process."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def start_daemon(config_file, daemon, config=None, binary=None, args=()):
    if config is not None:
        config_file(config)
    agent = daemon(binary=binary, args=args)
    agent.wait_for_line(LISTENING, timeout=START_WAIT)
    agent.wait_for_line(STARTED, timeout=START_WAIT)
    token = wait_until(lambda: TOKEN_FILE.exists() and TOKEN_FILE.read_text().strip(), timeout=START_WAIT,
                       message="the local API token")
    return agent, token


def exchange(path, token, timeout):
    """One HTTP/1.1 request on a new connection: (seconds until the whole answer, status
    code, body bytes); (inf, None, None) when no whole answer came within `timeout`."""
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-agent-token: {token}\r\n"
               "Connection: close\r\n\r\n").encode()
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
            s.settimeout(max(0.01, timeout - (time.monotonic() - start)))
            s.sendall(request)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return float("inf"), None, None
    elapsed = time.monotonic() - start
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 "):
        return float("inf"), None, None
    return elapsed, int(head.split(b" ", 2)[1]), body


def get_json(path, token, timeout=10.0):
    """(status code, parsed JSON body) of one request."""
    _, code, body = exchange(path, token, timeout)
    assert code is not None, f"no answer to {path}"
    return code, json.loads(body)


def timed_status(token, limit=5.0):
    """Seconds from connecting to the whole /api/status answer (inf when none came within
    `limit`), and the answer's JSON (None without one)."""
    elapsed, code, body = exchange("/api/status", token, limit)
    if code != 200:
        return float("inf"), None
    return elapsed, json.loads(body)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---------------------------------------------------------------------------------------
# Silent and trickling connections


class ConnectionCrowd:
    """Keeps `count` connections to the local API open, half silent, half sending one byte
    of a never-ending request head at a time; reopens those the daemon closes (at most
    `reopen_per_tick` per tick, so the crowd itself never floods the listen queue)."""

    TRICKLE = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000

    def __init__(self, count, tick=0.1, reopen_per_tick=100):
        self.count = count
        self.tick = tick
        self.reopen_per_tick = reopen_per_tick
        self.sockets = [None] * count
        self.sent = [0] * count
        self.reopened = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _open(self, index):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", PORT))
        self.sockets[index] = s
        self.sent[index] = 0

    def _close(self, index):
        s = self.sockets[index]
        self.sockets[index] = None
        if s is not None:
            s.close()

    def open_all(self):
        for index in range(self.count):
            self._open(index)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(self.tick):
            reopened = 0
            for index in range(self.count):
                s = self.sockets[index]
                if s is None:
                    if reopened < self.reopen_per_tick:
                        self._open(index)
                        reopened += 1
                        self.reopened += 1
                    continue
                try:
                    if s.recv(4096) == b"":
                        self._close(index)
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    self._close(index)
                    continue
                if index % 2:
                    offset = self.sent[index] % len(self.TRICKLE)
                    try:
                        self.sent[index] += s.send(self.TRICKLE[offset:offset + 1])
                    except BlockingIOError:
                        pass  # still connecting
                    except OSError:
                        self._close(index)

    def open_now(self):
        return sum(1 for s in self.sockets if s is not None)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        for index in range(self.count):
            self._close(index)


def test_status_is_answered_within_a_second_beside_a_thousand_silent_and_trickling_connections(config_file,
                                                                                              daemon):
    agent, token = start_daemon(config_file, daemon)
    elapsed, answer = timed_status(token)
    assert answer is not None and answer["status"] == "ok", agent.output()

    crowd = ConnectionCrowd(1000)
    crowd.open_all()
    try:
        time.sleep(1.0)
        timings = []
        # At least this long, and on until the daemon has closed some of the crowd for their
        # unfinished requests and they came back: each request must be whole within 5 s of its
        # start (the server's request limit), so that happens far within the longest window.
        shortest = time.monotonic() + 12.0
        longest = time.monotonic() + REQUEST_LIMIT + 60.0
        while time.monotonic() < shortest or (crowd.reopened == 0 and time.monotonic() < longest):
            elapsed, answer = timed_status(token)
            timings.append(elapsed)
            assert answer is not None and answer["threat_count"] == 0, f"no status answer; timings {timings}"
            assert elapsed < 1.0, f"/api/status took {elapsed:.3f} s beside {crowd.open_now()} connections"
            time.sleep(0.5)
        assert crowd.reopened > 0, "the daemon never closed a silent or trickling connection"
    finally:
        crowd.stop()
    assert agent.running(), agent.output()


# ---------------------------------------------------------------------------------------
# HTTP/2 streams that never end

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PAD_NAME = b"x-pad"
PAD_VALUE = b"p" * 3900


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_integer(value, prefix_bits, first_byte=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first_byte | value])
    out = bytearray([first_byte | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_string(text):
    return hpack_integer(len(text), 7) + text


def request_block(first):
    """GET / with :authority and three copies of a 3.9 KB header. The first block enters the
    header into the dynamic table (index 62); later blocks name it with one byte each, so
    every stream costs the server about 12 KB and the client almost nothing."""
    block = b"\x82\x86\x84" + hpack_integer(1, 4) + hpack_string(b"127.0.0.1:7823")
    if first:
        block += b"\x40" + hpack_string(PAD_NAME) + hpack_string(PAD_VALUE) + b"\xbe\xbe"
    else:
        block += b"\xbe\xbe\xbe"
    return block


class StreamAttacker:
    """One HTTP/2 connection that opens streams whose requests never end (HEADERS without
    END_STREAM), keeps opening new ones, and sends PINGs; it reads and drops whatever comes."""

    def __init__(self):
        self.sock = None
        self.next_stream = 1

    def connect(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", PORT))
        self.sock.setblocking(False)
        self.next_stream = 1
        self.send(H2_PREFACE + h2_frame(4, 0, 0))
        self.open_streams(100)

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except (BlockingIOError, OSError):
            return False

    def open_streams(self, count):
        frames = b""
        for _ in range(count):
            frames += h2_frame(1, 0x4, self.next_stream, request_block(self.next_stream == 1))
            self.next_stream += 2
        return self.send(frames)

    def alive(self):
        """Drops what arrived; False once the daemon has closed the connection."""
        try:
            while True:
                if self.sock.recv(65536) == b"":
                    return False
        except BlockingIOError:
            return True
        except OSError:
            return False

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


class KeepAliveClient:
    """One keep-alive HTTP/1.1 connection that sends its next request once the whole answer
    to the last one has arrived."""

    def __init__(self, token, path):
        self.request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-agent-token: {token}\r\n\r\n").encode()
        self.socket = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        self.socket.setblocking(False)
        self.data = b""
        self.answered = 0
        self.codes = []
        self.closed = False

    def send(self):
        self.socket.sendall(self.request)

    def receive(self):
        """Reads what arrived; True when a whole answer is complete."""
        try:
            chunk = self.socket.recv(65536)
        except BlockingIOError:
            return False
        except OSError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.data += chunk
        head, found, rest = self.data.partition(b"\r\n\r\n")
        if not found:
            return False
        length = int(re.search(rb"\r\nContent-Length: (\d+)", head, re.I).group(1))
        if len(rest) < length:
            return False
        self.codes.append(int(head.split(b" ", 2)[1]))
        self.data = rest[length:]
        self.answered += 1
        return True


def test_five_hundred_twelve_keep_alive_clients_are_all_answered(config_file, daemon):
    agent, token = start_daemon(config_file, daemon)
    SERVED_ALERT_LOG.write_text("".join(json.dumps({"title": f"alert {i}"}) + "\n" for i in range(10)))
    clients, rounds = 512, 5
    crowd = [KeepAliveClient(token, "/api/alerts") for _ in range(clients)]
    selector = selectors.DefaultSelector()
    try:
        # Every client is connected before the first request, so that all 512 are open at once.
        for client in crowd:
            selector.register(client.socket, selectors.EVENT_READ, client)
        for client in crowd:
            client.send()
        deadline = time.monotonic() + 120
        pending = clients
        while pending and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1.0):
                client = key.data
                while client.receive():
                    if client.answered < rounds:
                        client.send()
                    else:
                        pending -= 1
                if client.closed:
                    selector.unregister(client.socket)
                    pending -= 1
        closed = sum(1 for client in crowd if client.closed)
        answered = sum(client.answered for client in crowd)
        refused = sum(1 for client in crowd for code in client.codes if code != 200)
        assert (closed, answered, refused) == (0, clients * rounds, 0)
    finally:
        selector.close()
        for client in crowd:
            client.socket.close()
    assert agent.running(), agent.output()


def test_http2_streams_that_never_end_leave_resident_memory_bounded(config_file, daemon):
    agent, token = start_daemon(config_file, daemon)
    idle = resident_kib(agent.pid)
    attackers = [StreamAttacker() for _ in range(200)]
    peak = idle
    try:
        for attacker in attackers:
            attacker.connect()
        end = time.monotonic() + 15.0
        while time.monotonic() < end:
            for attacker in attackers:
                if not attacker.alive():
                    attacker.close()
                    attacker.connect()
                    continue
                attacker.send(h2_frame(6, 0, 0, b"keepxxxx"))
                attacker.open_streams(10)
            for _ in range(5):
                peak = max(peak, resident_kib(agent.pid))
                time.sleep(0.1)
        elapsed, answer = timed_status(token, limit=10.0)
        assert answer is not None, "no status answer during the stream attack"
    finally:
        for attacker in attackers:
            attacker.close()
    assert agent.running(), agent.output()
    assert peak < 64 * 1024, f"resident memory rose from {idle} KiB to {peak} KiB under the stream attack"


# ---------------------------------------------------------------------------------------
# Compressed headers that expand enormously

FLOOD_CONNECTIONS = 250


def flood_block(first):
    """One HEADERS payload of 16,000 bytes: a request whose x-pad field (3.9 KB, entered into
    the dynamic table by the first block) is repeated by one-byte references, so that it
    decodes to about 62 MB."""
    block = b"\x82\x86\x84" + hpack_integer(1, 4) + hpack_string(b"127.0.0.1:7823")
    if first:
        block += b"\x40" + hpack_string(PAD_NAME) + hpack_string(PAD_VALUE)
    return block + b"\xbe" * (16000 - len(block))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_connections_whose_headers_expand_enormously_are_closed(config_file, daemon):
    agent, token = start_daemon(config_file, daemon)
    before = cpu_seconds(agent.pid)
    sockets = []
    try:
        for _ in range(FLOOD_CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            s.setblocking(False)
            sockets.append(s)
        streams = [1] * len(sockets)
        open_ = set(range(len(sockets)))
        # Each connection keeps sending such blocks on new streams while it is open.
        end = time.monotonic() + 15.0
        while open_ and time.monotonic() < end:
            for index in list(open_):
                s = sockets[index]
                first = streams[index] == 1
                data = (H2_PREFACE + h2_frame(4, 0, 0) if first else b"") + \
                    h2_frame(1, 0x5, streams[index], flood_block(first))
                try:
                    while True:
                        if s.recv(65536) == b"":
                            open_.discard(index)
                            break
                except BlockingIOError:
                    pass
                except OSError:
                    open_.discard(index)
                if index not in open_:
                    continue
                try:
                    s.send(data)
                    streams[index] += 2
                except BlockingIOError:
                    pass
                except OSError:
                    open_.discard(index)
            time.sleep(0.05)
        used = cpu_seconds(agent.pid) - before
        assert not open_, f"{len(open_)} of {FLOOD_CONNECTIONS} connections are still open after 15 s"
        # Closing them costs little: far from the cores that decoding every block would take.
        assert used < 2.5, f"the daemon used {used:.1f} s of CPU for the flood"
        elapsed, answer = timed_status(token, limit=10.0)
        assert answer is not None, "no status answer after the flood"
    finally:
        for s in sockets:
            s.close()
    assert agent.running(), agent.output()


# ---------------------------------------------------------------------------------------
# The status and the logs as the dashboard sees them


def test_a_detection_turns_the_status_to_warning_with_its_count(config_file, daemon, agent_bin, server, tmp_path):
    watched = tmp_path / "watched"
    watched.mkdir()
    agent_copy = install_agent(agent_bin, AGENT_DIR)
    remove(AGENT_DIR / "alert.log")
    config = {"agent": {"server_url": "http://127.0.0.1:50051"},
              "telemetry": {"collect_files": True, "monitor_paths": [str(watched)]},
              "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True}}
    agent, token = start_daemon(config_file, daemon, config, binary=str(agent_copy))
    agent.wait_for_line(rf"Started real-time monitoring on: {re.escape(str(watched))}$", timeout=START_WAIT)
    code, status = get_json("/api/status", token)
    assert code == 200 and status["status"] == "ok" and status["threat_count"] == 0 and status["last_alert"] == ""

    started = time.time()
    (watched / "eicar.com").write_bytes(EICAR)

    def warned():
        _, now = get_json("/api/status", token)
        return now if now["status"] == "warning" else None

    status = wait_until(warned, timeout=DETECTION_WAIT, message="the status to turn to warning")
    assert status["threat_count"] >= 1
    match = re.fullmatch(r"Threat Detected: (.+) at (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.\d+)?(?:Z|\+00:00)",
                         status["last_alert"])
    assert match, status["last_alert"]
    assert abs(calendar.timegm(time.strptime(match.group(2), "%Y-%m-%dT%H:%M:%S")) - started) < 60

    # Every alert the dashboard lists is counted.
    def counted():
        _, alerts = get_json("/api/alerts", token)
        _, now = get_json("/api/status", token)
        return alerts["count"] >= 1 and now["threat_count"] == alerts["count"] and (alerts, now)

    alerts, now = wait_until(counted, timeout=DETECTION_WAIT, message="the count to match the alert list")
    titles = [alert["title"] for alert in alerts["alerts"]]
    assert now["last_alert"].rsplit(" at ", 1)[0] in titles


def test_logs_are_the_newest_lines_of_the_newest_day_file(config_file, daemon):
    agent, token = start_daemon(config_file, daemon)
    day_files = wait_until(lambda: sorted(LOG_BASE.parent.glob(LOG_BASE.name + ".*")), message="a day file")
    assert not LOG_BASE.exists(), "the facility writes day files only"
    # An older day file beside it is not what is served.
    older = LOG_BASE.parent / (LOG_BASE.name + ".2001-01-01")
    older.write_text("old day line\n")

    def logs():
        _, answer = get_json("/api/logs", token)
        return answer["logs"] if any("Agent started successfully" in line for line in answer["logs"]) else None

    served = wait_until(logs, message="the start-up lines in /api/logs")
    newest = sorted(LOG_BASE.parent.glob(LOG_BASE.name + ".2*"))[-1]
    assert newest in day_files
    lines = newest.read_text(errors="replace").splitlines()
    assert 0 < len(served) <= 50
    # Newest first, and each one a line of the day file.
    assert served == list(reversed(lines))[:len(served)] or all(line in lines for line in served)
    assert "old day line" not in served


def test_worker_threads_follow_the_cpus_the_daemon_may_use(config_file, daemon, agent_bin):
    cpu = min(os.sched_getaffinity(0))
    agent, _ = start_daemon(config_file, daemon, binary="/usr/bin/taskset", args=("-c", str(cpu), agent_bin))
    assert os.sched_getaffinity(agent.pid) == {cpu}
    agent.wait_for_threads(WORKER, 1, timeout=START_WAIT)
    # The workers are made before the start-up's last line, which start_daemon waited for; a
    # thread that a worker has just started carries its name until it names itself.
    names = wait_until(lambda: settled_thread_names(agent.pid), timeout=START_WAIT,
                       message="every thread of the daemon named by itself")
    assert names.count(WORKER) == 1, names


def test_lanes_keep_to_one_cpu_each_of_those_the_daemon_may_use(config_file, daemon, agent_bin):
    """Started on two CPUs, the daemon serves the local API from two lanes, each kept to one
    of them; its other threads may run on both."""
    cpus = sorted(os.sched_getaffinity(0))[:2]
    if len(cpus) < 2:
        pytest.skip("one usable CPU")
    agent, token = start_daemon(config_file, daemon, binary="/usr/bin/taskset",
                                args=("-c", ",".join(map(str, cpus)), agent_bin))
    # The lanes start with the first connection; each answers in turn.
    for _ in range(4):
        assert get_json("/api/status", token)[0] == 200

    def allowed():
        masks = {}
        for tid, name in thread_table(agent.pid).items():
            try:
                status = Path(f"/proc/{agent.pid}/task/{tid}/status").read_text()
            except OSError:
                continue
            listed = re.search(r"^Cpus_allowed_list:\s*(\S+)$", status, re.M).group(1)
            masks.setdefault(name, []).append(listed)
        return masks

    masks = wait_until(lambda: len(allowed().get("zelto-lane", [])) == 2 and allowed(), timeout=START_WAIT,
                       message="two lanes")
    assert sorted(masks["zelto-lane"]) == [str(cpu) for cpu in cpus]
    both = f"{cpus[0]}-{cpus[1]}" if cpus[1] == cpus[0] + 1 else f"{cpus[0]},{cpus[1]}"
    assert masks[WORKER] == [both] * len(masks[WORKER])
    assert len(masks[WORKER]) == 2


def test_clients_reading_alerts_while_detections_arrive_get_whole_fresh_answers(config_file, daemon, agent_bin,
                                                                                 server, tmp_path):
    """Sixteen keep-alive clients read /api/alerts while detections append to the served
    alert log: every answer is whole and shows the log as it was at some moment of its
    request (its newest alert is the newest line written before the request went out, or
    one written while it ran), and once the detections stop every client gets the newest
    hundred lines of the log."""
    import http.client

    watched = tmp_path / "watched"
    watched.mkdir()
    agent_copy = install_agent(agent_bin, AGENT_DIR)
    config = {"agent": {"server_url": "http://127.0.0.1:50051"},
              "telemetry": {"collect_files": True, "monitor_paths": [str(watched)]},
              "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True}}
    agent, token = start_daemon(config_file, daemon, config, binary=str(agent_copy))
    agent.wait_for_line(rf"Started real-time monitoring on: {re.escape(str(watched))}$", timeout=START_WAIT)
    SERVED_ALERT_LOG.parent.mkdir(parents=True, exist_ok=True)
    with open(SERVED_ALERT_LOG, "a") as log:
        for i in range(99):
            log.write(json.dumps({"alert_type": "seed", "severity": "low", "n": i}) + "\n")

    def logged_lines():
        return SERVED_ALERT_LOG.read_bytes().split(b"\n")[:-1]

    stop = threading.Event()
    faults, answers = [], [0]
    lock = threading.Lock()

    def client():
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        try:
            while not stop.is_set():
                before = logged_lines()
                connection.request("GET", "/api/alerts", headers={"x-agent-token": token})
                reply = connection.getresponse()
                body = reply.read()
                after = logged_lines()
                fault = None
                try:
                    answer = json.loads(body)
                except ValueError:
                    answer = None
                if reply.status != 200 or not answer or answer["count"] != len(answer["alerts"]):
                    fault = f"not a whole answer: {reply.status} {body[:200]!r}"
                else:
                    # The log as it stood when some line between `before` and `after` was its newest.
                    fits = False
                    # A line still being written counts among the hundred without parsing.
                    for end in range(len(before), len(after) + 1):
                        for taken in (100, 99):
                            expected = [json.loads(line) for line in reversed(after[max(0, end - taken):end])]
                            fits = fits or answer["alerts"] == expected
                    if not fits:
                        fault = f"an answer of no moment of the request: {body[:300]!r}"
                with lock:
                    answers[0] += 1
                    if fault:
                        faults.append(fault)
        finally:
            connection.close()

    clients = [threading.Thread(target=client) for _ in range(16)]
    for thread in clients:
        thread.start()
    try:
        for i in range(40):
            (watched / f"eicar-{i}.com").write_bytes(EICAR)
            time.sleep(0.02)
        wait_until(lambda: len(logged_lines()) >= 99 + 40, timeout=DETECTION_WAIT,
                   message="a detection line for each file")
    finally:
        stop.set()
        for thread in clients:
            thread.join(timeout=30)
    assert answers[0] > 100, answers
    assert not faults, f"{len(faults)} of {answers[0]} answers: {faults[:3]}"

    # Settled: the newest hundred lines, newest first.
    lines = logged_lines()
    _, answer = get_json("/api/alerts", token)
    assert answer["alerts"] == [json.loads(line) for line in reversed(lines[-100:])]
    assert agent.running(), agent.output()
