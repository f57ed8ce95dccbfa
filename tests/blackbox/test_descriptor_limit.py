"""The daemon started with few descriptors (the soft limit of 256 a macOS daemon commonly
gets): it raises the soft limit toward the hard one, its local API keeps what is left after a
reserve for the file watch, the engine and the logs, closing the longest-idle connections to
make room, and so 300 idle local connections neither slow /api/status down nor keep the EICAR
test files written into a watched folder from being detected, every one, in both alert logs."""

import json
import re
import resource
import socket
import time
from pathlib import Path

import pytest

from conftest import install_agent, remove, wait_until


PORT = 7823
TOKEN_FILE = Path("/var/run/zelto/token")
SERVED_ALERT_LOG = Path("/var/log/veldcrest-agent/alert.log")
# The daemon runs from a private copy, so that the alert log beside it belongs to the test.
AGENT_DIR = Path("/opt/zelto-descriptor-blackbox")
PRLIMIT = "/usr/bin/prlimit"
START_WAIT = 30.0
DETECTION_WAIT = 90.0
# One /api/status answer takes milliseconds; today's fault made it wait for a connection to
# end (seconds to a minute). The bound holds on a machine at ten times its usual load.
STATUS_BOUND = 3.0
CROWD = 300
FILES = 42
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
WATCH = "zelto_agent::telemetry::file"


@pytest.fixture(scope="module", autouse=True)
def room_for_the_crowd():
    """This process holds the crowd's client sockets and the fake server's."""
    limits = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4096 if limits[1] == resource.RLIM_INFINITY else min(limits[1], 4096)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(limits[0], wanted), limits[1]))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, limits)


@pytest.fixture
def agent_copy(agent_bin):
    target = install_agent(agent_bin, AGENT_DIR)
    for path in (AGENT_DIR / "alert.log", SERVED_ALERT_LOG, TOKEN_FILE.parent):
        remove(path)
    yield target
    remove(TOKEN_FILE.parent)


def open_files_limit(pid):
    """(soft, hard) of "Max open files" in /proc/PID/limits."""
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return int(soft), int(hard)
    raise AssertionError(f"no descriptor limit in /proc/{pid}/limits")


def status_request(token):
    return (f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nx-agent-token: {token}\r\n\r\n").encode()


def read_answer(sock):
    """One whole HTTP/1.1 answer (head and Content-Length body) from `sock`; None when the
    connection ends or times out first."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            body += chunk
    except OSError:
        return None
    return head, body


def idle_crowd(token, count):
    """`count` keep-alive connections, opened one after the other, each answered once and then
    left idle, so that the first one has been idle the longest."""
    crowd = []
    for index in range(count):
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        crowd.append(sock)
        sock.sendall(status_request(token))
        answer = read_answer(sock)
        assert answer is not None and answer[0].startswith(b"HTTP/1.1 200"), \
            f"idle connection {index} of {count} got no answer within 10 s"
    return crowd


def closed_by_daemon(sock):
    """True once the daemon has closed the connection (nothing else arrives on an idle one)."""
    sock.setblocking(False)
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def timed_status(token):
    """Seconds from connecting to the whole /api/status answer on a new connection."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as sock:
        sock.sendall(status_request(token))
        answer = read_answer(sock)
    assert answer is not None and answer[0].startswith(b"HTTP/1.1 200"), "no /api/status answer"
    return time.monotonic() - start


def detected_everywhere(paths):
    """The files of `paths` that are not yet in both alert logs with both of their
    detections: the signature's analysis and the file-hash indicator naming the path."""
    beside = (AGENT_DIR / "alert.log").read_text(errors="replace") if (AGENT_DIR / "alert.log").exists() else ""
    served = []
    if SERVED_ALERT_LOG.exists():
        for line in SERVED_ALERT_LOG.read_text(errors="replace").splitlines():
            if line.strip():
                item = json.loads(line)
                served.append(json.loads(item["alert_data"]) if "alert_data" in item else item)
    analyses_beside = beside.count('"signature": "eikar-standard-test"')
    analyses_served = sum(1 for m in served if m.get("signature") == "eikar-standard-test")
    wanted = {str(p) for p in paths}
    served_paths = {m.get("matched_value") for m in served if m.get("ioc_id") == "filehash-001"}
    beside_paths = {p for p in wanted if f'"matched_value": {json.dumps(p)}' in beside}
    missing = wanted - (served_paths & beside_paths)
    return missing, analyses_beside, analyses_served


def start_limited(config_file, daemon, agent_copy, tmp_path, soft, hard):
    """The daemon started by prlimit with descriptor limits `soft`:`hard`, watching a folder
    of the test: (the folder, the daemon, the local API token)."""
    watched = tmp_path / "watched"
    watched.mkdir()
    config_file({"agent": {"server_url": "http://127.0.0.1:50051"},
                 "telemetry": {"collect_files": True, "monitor_paths": [str(watched)]},
                 "detection": {"enabled": True, "signature_enabled": True, "heuristic_enabled": True}})
    agent = daemon(binary=PRLIMIT, args=(f"--nofile={soft}:{hard}", str(agent_copy)))
    agent.wait_for_line(r"Agent started successfully\. All modules running\.", timeout=START_WAIT)
    agent.wait_for_line(rf"INFO {re.escape(WATCH)}: Started real-time monitoring on: {re.escape(str(watched))}$",
                        timeout=START_WAIT)
    # The local API's task binds its port after the start-up lines: connections wait for it.
    agent.wait_for_line(r"IPC server listening on 127\.0\.0\.1:7823$", timeout=START_WAIT)
    token = wait_until(lambda: TOKEN_FILE.exists() and TOKEN_FILE.read_text().strip(), timeout=START_WAIT,
                       message="the local API token")
    return watched, agent, token


def assert_every_file_read_and_running(agent):
    """No file went unanalysed for want of a descriptor, and the daemon still runs."""
    out = agent.stdout()
    assert "could not be read for analysis" not in out and "could not be analysed" not in out, agent.output()
    assert agent.running(), agent.output()


@pytest.mark.parametrize("soft,hard,raised", [(256, 256, 256), (256, 4096, 4096)],
                         ids=["hard-limit-256", "soft-256-hard-4096"])
def test_few_descriptors_and_300_idle_connections_blind_nothing(config_file, daemon, agent_copy, server, tmp_path,
                                                                 soft, hard, raised):
    watched, agent, token = start_limited(config_file, daemon, agent_copy, tmp_path, soft, hard)
    assert open_files_limit(agent.pid) == (raised, hard)

    crowd = idle_crowd(token, CROWD)
    try:
        if raised == soft:
            # Too few descriptors for all of them: the oldest were closed, the newest kept.
            wait_until(lambda: all(closed_by_daemon(s) for s in crowd[:100]), timeout=10,
                       message="the daemon to close the 100 longest-idle connections")
            assert not any(closed_by_daemon(s) for s in crowd[-20:]), "a recently answered connection was closed"
        else:
            # The raised limit has room for every one.
            assert not any(closed_by_daemon(s) for s in crowd), "an idle connection was closed"
        assert timed_status(token) < STATUS_BOUND

        paths = [watched / f"eicar-{index:02}.com" for index in range(FILES)]
        for path in paths:
            path.write_bytes(EICAR)
        timings = []

        def all_detected():
            timings.append(timed_status(token))
            missing, beside, served = detected_everywhere(paths)
            return not missing and beside >= FILES and served >= FILES

        wait_until(all_detected, timeout=DETECTION_WAIT, interval=0.5,
                   message=f"all {FILES} files detected in both alert logs")
        assert max(timings) < STATUS_BOUND, f"/api/status took up to {max(timings):.2f} s: {timings}"
    finally:
        for sock in crowd:
            sock.close()
    assert_every_file_read_and_running(agent)


# --- a limit under the reserve ---------------------------------------------------------------

FEW_FILES = 10


def served_within_bound(agent, token):
    try:
        return timed_status(token) < STATUS_BOUND
    except (OSError, AssertionError) as failure:
        raise AssertionError(f"/api/status not served: {failure}\n{agent.output()}") from failure


@pytest.mark.parametrize("limit,crowd_size", [(32, 3), (40, 300), (48, 300)],
                         ids=["limit-32-three-clients", "limit-40-300-clients", "limit-48-300-clients"])
def test_a_limit_under_the_reserve_leaves_the_watch_its_descriptors_and_ends_nothing(
        config_file, daemon, agent_copy, server, tmp_path, limit, crowd_size):
    """Under a limit below the reserve the local API keeps few connections (at least one, so
    that the dashboard is still served), the files written are all analysed, and a failure to
    create a descriptor ends nothing."""
    watched, agent, token = start_limited(config_file, daemon, agent_copy, tmp_path, limit, limit)
    crowd = idle_crowd(token, crowd_size)
    try:
        # The newest connection is kept, the oldest made room.
        assert not closed_by_daemon(crowd[-1]), "the connection just answered was closed"
        assert served_within_bound(agent, token)
        paths = [watched / f"eicar-{index:02}.com" for index in range(FEW_FILES)]
        for path in paths:
            path.write_bytes(EICAR)
        wait_until(lambda: not detected_everywhere(paths)[0] and agent.running(), timeout=DETECTION_WAIT,
                   interval=0.5, message=f"all {FEW_FILES} files detected in both alert logs\n{agent.output()}")
        assert served_within_bound(agent, token)
    finally:
        for sock in crowd:
            sock.close()
    assert_every_file_read_and_running(agent)
