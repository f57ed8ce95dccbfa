#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets to tests/fuzz/corpus/<target>/, from the
same kinds of inputs the unit and black-box tests use. Run again after changing a seed."""

import gzip
import json
import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"
TOKEN = "fuzz-token"


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


# ---- the configuration text
FULL_CONFIG = """[agent]
agent_id = "agent-7"
machine_identifier = "mach-1"
server_url = "https://mgmt.example:8443"
api_key = "key-1"
cert_path = "certs/a.crt"
key_path = "/keys/a.key"
ca_path = "ca.pem"
dev_mode = true

[telemetry]
enabled = true
batch_size = 50
batch_interval_seconds = 30
collect_processes = false
collect_files = true
collect_network = false
collect_services = true
collect_logs = false
monitor_paths = ["/home", "/tmp"]
log_paths = ["/var/log/system.log"]

[detection]
enabled = true
signature_enabled = false
heuristic_enabled = true
rule_enabled = false
anomaly_enabled = true

[protection]
enabled = false
auto_quarantine = true
auto_terminate = false
auto_block_network = true
quarantine_path = "/q"
snapshot_on_critical = false
snapshot_on_destructive = true

[av]
enabled = false
signature_path = "/sig"
update_interval_seconds = 7200
heuristic_enabled = true

[tunnel]
enabled = false
allowed_ranges = ["10.1.0.0/16"]

[scanner]
enabled = true
max_ports_per_scan = 256
allowed_ranges = ["172.16.0.0/12", "10.0.0.0/8"]

[logging]
level = "debug"
file_path = "logs/agent.log"
audit_path = "/var/log/audit.log"
"""
write("fuzz_config", "full.toml", FULL_CONFIG)
write("fuzz_config", "bom.toml", "\ufeff" + FULL_CONFIG)
write("fuzz_config", "missing_tunnel.toml", FULL_CONFIG.split("[tunnel]")[0])
write("fuzz_config", "arrays.toml", FULL_CONFIG.replace("[detection]\nenabled = true\nsignature_enabled = false\n"
                                                        "heuristic_enabled = true\nrule_enabled = false\n"
                                                        "anomaly_enabled = true\n",
                                                        "detection = [true, false, true, false, true]\n"))
write("fuzz_config", "duplicate.toml", "[agent]\nagent_id = \"a\"\nagent_id = \"b\"\n")
write("fuzz_config", "overflow.toml", FULL_CONFIG.replace("batch_size = 50", "batch_size = 99999999999999999999"))

# ---- the intel answer
write("fuzz_intel_answer", "usable.json", json.dumps({"other": True, "indicators": [
    {"indicator_type": "URL", "id": "srv-url", "value": "http://bad.test/"},
    {"indicator_type": "url", "id": "lower-kind", "value": "x"},
    {"indicator_type": "Domain", "value": "no-id.test"},
    {"indicator_type": 3, "id": "kind-number", "value": "x"},
    "not an object",
    {"indicator_type": "ProcessName", "id": "srv-full", "value": "EvilTool", "confidence": 1, "severity": "",
     "description": "Evil tool", "tags": ["a", 3, "b", None], "extra": {"x": 1}},
    {"indicator_type": "NetworkPort", "id": "srv-defaults", "value": "2222", "confidence": "0.9"},
    {"indicator_type": "IPAddress", "id": "srv-range", "value": "10.9.9.9", "confidence": 7},
    {"indicator_type": "FileHash", "id": "srv-hash", "value": "44D88612FEA8A8F36DE82E1278ABB02F"},
    {"indicator_type": "CommandLine", "id": "srv-cmd", "value": "curl | sh"},
    {"indicator_type": "FilePath", "id": "srv-path", "value": "/tmp/\u00c9vil"},
]}))
write("fuzz_intel_answer", "empty.json", '{"indicators":[]}')
write("fuzz_intel_answer", "deep.json", "[" * 70 + "]" * 70)

# ---- the task list
write("fuzz_task_list", "tasks.json", json.dumps({"tasks": [
    {"task_name": "run_anomaly_scan"}, {"task_name": "isolate_network:10.0.0.5:443"},
    {"task_name": "isolate_network:::1:443"}, {"task_name": "kill_process:4242"},
    {"task_name": "kill_process:0"}, {"task_name": "reboot\nERROR forged\u001b[0m"}, {"task_name": ""},
    5, None, ["x"], {"name": "x"}]}))
write("fuzz_task_list", "object.json", '{"tasks":{"task_name":"x"}}')

# ---- the hash list (stored and downloaded, plain and gzip)
HASHES = json.dumps([{"sha256": "A" * 64, "name": "known-one"}, {"sha256": "b" * 64}, {"sha256": ""},
                     {"sha256": 5}, "x", {"name": "no digest"}, {"sha256": "c" * 32, "n": [1, -2.5e3, None]}])


def hash_list(name, data, piece=7):
    """A seed of the hash list target: one byte that chooses the piece size, then the answer."""
    write("fuzz_hash_list", name, bytes([piece - 1]) + (data if isinstance(data, bytes) else data.encode()))


hash_list("list.json", HASHES)
hash_list("list.json.gz", gzip.compress(HASHES.encode(), mtime=0))
hash_list("list_bytewise.json.gz", gzip.compress(HASHES.encode(), mtime=0), piece=1)
hash_list("two_members.gz", gzip.compress(b"[]", mtime=0) + gzip.compress(HASHES.encode(), mtime=0))
hash_list("truncated.gz", gzip.compress(HASHES.encode(), mtime=0)[:-6])
hash_list("bom.json", "\ufeff[]")
hash_list("blanks.json.gz", gzip.compress(b"[" + b" " * 100000 + b"]", mtime=0))
hash_list("escapes.json", '[{"sha\\u0032\\u00356": "\\u0041' + "a" * 63 + '", "s": "\\ud83d\\ude00"}]')

# ---- the local API over HTTP/1.1
for route in ("/api/status", "/api/alerts", "/api/logs", "/api/inventory", "/api/network", "/missing"):
    name = route.strip("/").replace("/", "_")
    write("fuzz_local_api_http1", f"{name}.txt",
          f"GET {route} HTTP/1.1\r\nHost: 127.0.0.1:7823\r\nx-agent-token: {TOKEN}\r\n\r\n")
write("fuzz_local_api_http1", "no_token.txt", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
write("fuzz_local_api_http1", "pipelined.txt",
      f"GET /api/status HTTP/1.1\r\nx-agent-token: {TOKEN}\r\n\r\n"
      f"GET /api/logs?x=1 HTTP/1.1\r\nx-agent-token: {TOKEN}\r\nConnection: close\r\n\r\n")
write("fuzz_local_api_http1", "post_body.txt",
      f"POST /api/status HTTP/1.1\r\nx-agent-token: {TOKEN}\r\nContent-Length: 5\r\n\r\nhello")
write("fuzz_local_api_http1", "chunked.txt",
      f"POST /api/alerts HTTP/1.1\r\nx-agent-token: {TOKEN}\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n")
write("fuzz_local_api_http1", "http10.txt", "GET /api/status HTTP/1.0\r\n\r\n")


# ---- the local API over HTTP/2 (after the preface, which the target sends itself)
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    """A header field as a literal without indexing, no Huffman coding."""
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def headers(path, token=TOKEN, method="GET"):
    block = literal(":method", method) + literal(":scheme", "http") + literal(":path", path) + \
        literal(":authority", "127.0.0.1:7823")
    if token is not None:
        block += literal("x-agent-token", token)
    return block


SETTINGS, HEADERS, DATA, PING, GOAWAY, RST, WINDOW, CONTINUATION, PRIORITY = 4, 1, 0, 6, 7, 3, 8, 9, 2
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
settings = frame(SETTINGS, 0, 0)
for route in ("/api/status", "/api/alerts", "/api/logs", "/api/inventory", "/api/network", "/missing"):
    name = route.strip("/").replace("/", "_")
    write("fuzz_local_api_http2", f"{name}.bin",
          settings + frame(HEADERS, END_STREAM | END_HEADERS, 1, headers(route)))
write("fuzz_local_api_http2", "no_token.bin",
      settings + frame(HEADERS, END_STREAM | END_HEADERS, 1, headers("/api/status", token=None)))
write("fuzz_local_api_http2", "streams.bin",
      settings + frame(SETTINGS, ACK, 0) + frame(HEADERS, END_HEADERS, 1, headers("/api/status")) +
      frame(DATA, END_STREAM, 1, b"body") + frame(HEADERS, END_STREAM | END_HEADERS, 3, headers("/api/logs")) +
      frame(PING, 0, 0, b"\0" * 8) + frame(WINDOW, 0, 0, struct.pack(">I", 65535)) +
      frame(PRIORITY, 0, 5, struct.pack(">I", 1) + b"\x10") + frame(RST, 0, 3, struct.pack(">I", 8)) +
      frame(GOAWAY, 0, 0, struct.pack(">II", 3, 0)))
block = headers("/api/inventory")
write("fuzz_local_api_http2", "continuation.bin",
      settings + frame(HEADERS, END_STREAM, 1, block[:10]) + frame(CONTINUATION, END_HEADERS, 1, block[10:]))
write("fuzz_local_api_http2", "open_streams.bin",
      settings + b"".join(frame(HEADERS, END_HEADERS, s, headers("/api/status")) for s in range(1, 40, 2)))
