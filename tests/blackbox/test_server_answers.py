"""What the management server answers, seen from outside: answers far larger than anything the
daemon parses (1 GiB on every route at once, a heartbeat body that never ends, a gzip bomb as
the hash list) cost it little memory and end as clear errors, or, for the heartbeat, as the
success its status line already is; temporary hash lists that a crash left behind are removed."""

import base64
import re
import sys
import threading
import time
import zlib
from pathlib import Path

import pytest

from conftest import status_value, wait_until

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fake_server"))
from fake_server import FakeServer  # noqa: E402

START_WAIT = 30.0
GIB = 1 << 30
MB = 1000 * 1000
AGENT_ID = "bb-answers-agent"
MACHINE = "bb-answers-machine"
SIGNATURE_DIR = Path("/var/lib/zelto-answers/signatures")
LIST = SIGNATURE_DIR / "signatures.json"
OLD_LIST = '[{"sha256": "1111"}, {"sha256": "2222"}]'
SIGNATURES_PATH = "/api/v1/agent/signatures"
HEARTBEAT_PATH = "/api/agent/heartbeat"
TASKS_PATH = f"/api/agent/tasks/{MACHINE}"
INTEL_PATH = f"/api/agent/intel/{AGENT_ID}/sync"
SESSION_PATH = "/api/ioc/session/start"
SYNC = "zelto_agent::detection::sync"
CLIENT = "zelto_agent::grpc::client"


def log_line(target, message, level="(?:INFO|WARN|ERROR)"):
    """A regular expression for one whole log line of `target` whose message matches `message`."""
    return rf"^\S+\s+{level} {re.escape(target)}: {message}$"


def generated(size):
    """An answer whose body is `size` bytes (None: never ending), written as it is sent."""
    return {"status": 200, "generate": {"bytes": size, "fill": "z"}}


class ResidentSampler:
    """Samples the resident size of a process every few milliseconds; `peak_bytes` is the
    largest of the samples and of the kernel's own high-water mark."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.samples.append(status_value(self.pid, "VmRSS") or 0)
            time.sleep(0.01)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)

    def peak_bytes(self):
        return max(self.samples + [status_value(self.pid, "VmHWM") or 0]) * 1024


def gzip_bomb(inflated=GIB):
    """About 1 MB of gzip that inflates to `inflated` zero bytes, made piece by piece."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(1 << 20)
    parts = [packer.compress(zeros) for _ in range(inflated // len(zeros))]
    parts.append(packer.flush())
    return b"".join(parts)


def leftovers():
    return sorted(p.name for p in SIGNATURE_DIR.iterdir() if p.name.startswith(".signatures.json."))


@pytest.fixture(autouse=True)
def signature_dir():
    if SIGNATURE_DIR.exists():
        for entry in SIGNATURE_DIR.iterdir():
            entry.unlink()
    SIGNATURE_DIR.mkdir(parents=True, exist_ok=True)
    yield SIGNATURE_DIR


def agent_config(server, **sections):
    config = {
        "agent": {"server_url": f"http://127.0.0.1:{server.http_port}", "agent_id": AGENT_ID,
                  "machine_identifier": MACHINE},
        "av": {"signature_path": str(SIGNATURE_DIR), "update_interval_seconds": 3600},
    }
    for name, values in sections.items():
        config.setdefault(name, {}).update(values)
    return config


def requests_to(server, path):
    return [r for r in server.requests("http") if r["path"] == path]


def test_a_gigabyte_on_every_route_at_once_stays_small_and_fails_clearly(config_file, daemon):
    with FakeServer() as server:
        # Every route answers 1 GiB: heartbeat, tasks, intel, IOC session and the hash list.
        server.set_default(generated(GIB))
        config_file(agent_config(server, detection={"enabled": True, "signature_enabled": True},
                                 telemetry={"enabled": True, "batch_interval_seconds": 3600}))
        agent = daemon()
        with ResidentSampler(agent.pid) as sampler:
            agent.wait_for_line(log_line(CLIENT, "Heartbeat sent successfully", "INFO"), timeout=START_WAIT)
            agent.wait_for_line(log_line("zelto_agent", "Task poll failed: .*too large.*"),
                                timeout=START_WAIT)
            agent.wait_for_line(log_line("zelto_agent::detection::ioc", "Failed to sync intel: .*too large.*"),
                                timeout=START_WAIT)
            agent.wait_for_line(log_line("zelto_agent::telemetry::collector",
                                         "Failed to start IOC session: .*too large.*"), timeout=START_WAIT)
            agent.wait_for_line(log_line(SYNC, "Failed to decompress signatures: invalid gzip header"),
                                timeout=START_WAIT)
            # Each answer was cut off far below its size: the server stopped early everywhere.
            for path in (HEARTBEAT_PATH, TASKS_PATH, INTEL_PATH, SESSION_PATH, SIGNATURES_PATH):
                wait_until(lambda: any("body_sent" in r for r in requests_to(server, path)), timeout=START_WAIT,
                           message=f"the answer on {path} to end")
                sent = [r["body_sent"] for r in requests_to(server, path) if "body_sent" in r]
                assert max(sent) < 128 * MB, (path, sent)
        assert agent.running(), agent.output()
        print(f"peak resident under 1 GiB answers: {sampler.peak_bytes()} bytes")
        assert sampler.peak_bytes() < 128 * MB, f"peak resident {sampler.peak_bytes()} bytes"
        assert "Heartbeat failed" not in agent.stdout()


def test_heartbeat_answered_with_a_body_that_never_ends_is_a_success(config_file, daemon):
    with FakeServer() as server:
        server.script(dict(generated(None), method="POST", path=HEARTBEAT_PATH))
        config_file(agent_config(server))
        agent = daemon()
        agent.wait_for_line(log_line(CLIENT, "Heartbeat sent successfully", "INFO"), timeout=START_WAIT)
        wait_until(lambda: any("body_sent" in r for r in requests_to(server, HEARTBEAT_PATH)), timeout=START_WAIT,
                   message="the heartbeat's answer to be cut off")
        assert "Heartbeat failed" not in agent.stdout(), agent.output()
        sent = [r["body_sent"] for r in requests_to(server, HEARTBEAT_PATH)]
        assert max(sent) < 128 * MB, sent


def test_gzip_bomb_as_hash_list_is_refused_in_little_memory_and_the_old_list_stays(config_file, daemon):
    LIST.write_text(OLD_LIST)
    bomb = gzip_bomb()
    assert len(bomb) < 2 * MB
    with FakeServer() as server:
        server.set_default({"status": 200, "json": {"tasks": []}})
        server.script({"method": "GET", "path": SIGNATURES_PATH, "body_b64": _b64(bomb)})
        config_file(agent_config(server))
        agent = daemon()
        with ResidentSampler(agent.pid) as sampler:
            agent.wait_for_line(log_line(SYNC, "Failed to decompress signatures: decompressed signatures exceed "
                                               r"\d+ bytes", "ERROR"), timeout=120.0)
        assert agent.running(), agent.output()
        print(f"peak resident during the gzip bomb: {sampler.peak_bytes()} bytes")
        assert sampler.peak_bytes() < 64 * MB, f"peak resident {sampler.peak_bytes()} bytes"
        assert LIST.read_text() == OLD_LIST
        assert leftovers() == []
        assert "Signatures successfully updated" not in agent.stdout()


def gzip_text(pieces):
    """The gzip stream of the text made of `pieces` (bytes), compressed piece by piece."""
    packer = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    parts = [packer.compress(piece) for piece in pieces]
    parts.append(packer.flush())
    return b"".join(parts)


def blank_list(size):
    """A hash list of `size` bytes: "[", blanks, "]"."""
    chunk = b" " * (1 << 20)
    blanks = size - 2
    yield b"["
    for _ in range(blanks // len(chunk)):
        yield chunk
    yield b" " * (blanks % len(chunk))
    yield b"]"


def digest_list(count, seed):
    """A hash list of `count` distinct digests, one entry per line with a name beside each."""
    yield b"["
    for start in range(0, count, 10000):
        lines = [b'{"sha256": "%064x", "name": "sample"}' % (seed * (1 << 128) + i)
                 for i in range(start, min(count, start + 10000))]
        yield (b",\n" if start else b"") + b",\n".join(lines)
    yield b"]"


def start_with_list(config_file, daemon, server, body):
    server.set_default({"status": 200, "json": {"tasks": []}})
    server.script({"method": "GET", "path": SIGNATURES_PATH, "body_b64": _b64(body)})
    config_file(agent_config(server))
    return daemon()


def test_a_list_of_blanks_at_the_inflated_cap_loads_in_little_memory(config_file, daemon):
    LIST.write_text(OLD_LIST)
    cap = 256 << 20  # the largest decompressed list the download accepts
    body = gzip_text(blank_list(cap))
    assert len(body) < 2 * MB
    with FakeServer() as server:
        agent = start_with_list(config_file, daemon, server, body)
        with ResidentSampler(agent.pid) as sampler:
            agent.wait_for_line(log_line(SYNC, re.escape(f"Signatures successfully updated at {LIST}"), "INFO"),
                                timeout=120.0)
            agent.wait_for_line(log_line("zelto_agent::detection::ioc",
                                         re.escape("Loaded 0 file hashes into memory for O(1) lookup"), "INFO"),
                                timeout=60.0)
            # The antivirus scanner reads the new list too, before its next folder.
            stored_at = agent.stdout().index("Signatures successfully updated")
            agent.wait_for_line(log_line("zelto_agent::av::scanner", re.escape("Loaded 0 malware signatures"),
                                         "INFO"), timeout=60.0, since=stored_at)
        assert agent.running(), agent.output()
        print(f"peak resident with a list of {cap} bytes of blanks: {sampler.peak_bytes()} bytes")
        assert sampler.peak_bytes() < 128 * MB, f"peak resident {sampler.peak_bytes()} bytes"
        assert LIST.stat().st_size == cap
        assert leftovers() == []


def test_a_large_list_costs_about_its_digests_own_size(config_file, daemon):
    count = 1_000_000
    body = gzip_text(digest_list(count, seed=7))
    with FakeServer() as server:
        # First an empty list, to learn what the daemon holds without digests.
        server.set_default({"status": 200, "json": {"tasks": []}})
        server.script({"method": "GET", "path": SIGNATURES_PATH, "times": 1, "body_b64": _b64(gzip_text([b"[]"]))})
        server.script({"method": "GET", "path": SIGNATURES_PATH, "times": 1, "body_b64": _b64(body)})
        server.script({"method": "GET", "path": SIGNATURES_PATH, "status": 304})  # no second download
        config = agent_config(server)
        config["av"]["update_interval_seconds"] = 3
        config_file(config)
        agent = daemon()
        loaded = log_line("zelto_agent::av::scanner", r"Loaded (\d+) malware signatures", "INFO")
        agent.wait_for_line(loaded, timeout=START_WAIT)
        time.sleep(1.0)
        before = status_value(agent.pid, "VmRSS") * 1024
        with ResidentSampler(agent.pid) as sampler:
            agent.wait_for_line(log_line("zelto_agent::detection::ioc",
                                         re.escape(f"Loaded {count} file hashes into memory for O(1) lookup"), "INFO"),
                                timeout=120.0)
            agent.wait_for_line(log_line("zelto_agent::av::scanner", re.escape(f"Loaded {count} malware signatures"),
                                         "INFO"), timeout=120.0)
            time.sleep(1.0)
        after = status_value(agent.pid, "VmRSS") * 1024
        assert agent.running(), agent.output()
        digests = 32 * count
        print(f"resident with an empty list {before}, peak while {count} digests ({digests} bytes) load "
              f"{sampler.peak_bytes()}, after {after} bytes")
        # The detector and the scanner share one set: the digests' own size and a few MB.
        assert after - before < digests + 12 * MB, (before, after)
        assert sampler.peak_bytes() - before < digests + 12 * MB, (before, sampler.peak_bytes())


def test_leftover_temporary_lists_are_removed_at_start_and_before_each_download(config_file, daemon):
    LIST.write_text(OLD_LIST)
    (SIGNATURE_DIR / ".signatures.json.abc").write_bytes(b"[" * 4096)
    keep = SIGNATURE_DIR / ".signatures.jsonx"  # not one of the temporary names
    keep.write_text("kept")
    config_file({"av": {"signature_path": str(SIGNATURE_DIR), "update_interval_seconds": 2}})
    agent = daemon()
    first = agent.wait_for_line(log_line(SYNC, "Network error during signature sync: .*", "ERROR"),
                                timeout=START_WAIT)
    assert leftovers() == []
    offset = len(agent.stdout())
    (SIGNATURE_DIR / ".signatures.json.def").write_text("[]")
    agent.wait_for_line(log_line(SYNC, "Network error during signature sync: .*", "ERROR"), timeout=START_WAIT,
                        since=offset)
    assert first
    assert leftovers() == []
    assert keep.read_text() == "kept"
    assert LIST.read_text() == OLD_LIST


def _b64(data):
    return base64.b64encode(data).decode()
