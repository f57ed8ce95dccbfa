"""The detection engine seen from outside: at start it watches each monitored path and syncs the
threat intel beside it; its first cycle reports a listener on a backdoor port and a connection to
one, and a process named like a server-synced indicator; the EICAR test file written into a
watched folder gives the file-analysis detection and the indicator detection, sent to the server
and written to both alert logs. A disabled engine logs one line and watches nothing."""

import json
import re
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import install_agent, wait_until


START_WAIT = 30.0
DETECTION_WAIT = 30.0
AGENT_ID = "blackbox-agent"
SYNC_PATH = f"/api/agent/intel/{AGENT_ID}/sync"
ENGINE = "zelto_agent::detection::engine"
WATCH = "zelto_agent::telemetry::file"
SERVED_ALERT_LOG = Path("/var/log/veldcrest-agent/alert.log")
# The daemon runs from a private copy, so that the alert log beside it belongs to the test.
AGENT_DIR = Path("/opt/zelto-detection-blackbox")
EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
WATCH_THREAD = "zelto-filewatch"


@pytest.fixture
def agent_copy(agent_bin):
    target = install_agent(agent_bin, AGENT_DIR)
    log = AGENT_DIR / "alert.log"
    if log.exists():
        log.unlink()
    if SERVED_ALERT_LOG.exists():
        SERVED_ALERT_LOG.unlink()
    return target


def engine_config(monitor_paths, **detection):
    settings = {"enabled": True, "signature_enabled": True, "heuristic_enabled": True}
    settings.update(detection)
    telemetry = {"collect_files": True}
    telemetry["monitor_paths"] = monitor_paths
    return {"agent": {"server_url": "http://127.0.0.1:50051", "agent_id": AGENT_ID},
            "telemetry": telemetry, "detection": settings}


def start_agent(config_file, daemon, agent_copy, config):
    config_file(config)
    agent = daemon(binary=str(agent_copy))
    agent.wait_for_line(r"Agent started successfully\. All modules running\.", timeout=START_WAIT)
    return agent


def log_line(target, message):
    return rf"^\S+\s+INFO {re.escape(target)}: {re.escape(message)}$"


def lines_of(agent, target):
    """Messages of `target` on standard output, in order."""
    out = []
    for line in agent.stdout().splitlines():
        match = re.match(rf"^\S+\s+\S+ {re.escape(target)}: (.*)$", line)
        if match:
            out.append(match.group(1))
    return out


def submitted(server):
    """The detections the server received over gRPC: the map each one carries, with the
    message's own ioc_id, file_path and process_name beside it."""
    found = []
    for record in server.requests("grpc"):
        if record.get("method") != "SubmitDetection":
            continue
        request = record.get("request") or {}
        found.append({"map": dict(request.get("metadata", {})), "ioc_id": request.get("ioc_id", ""),
                      "file_path": request.get("file_path", ""), "process_name": request.get("process_name", "")})
    return found


def wait_for_detection(server, predicate, message):
    return wait_until(lambda: [d for d in submitted(server) if predicate(d["map"])], timeout=DETECTION_WAIT,
                      message=message)


def entries_beside_executable(path):
    """The maps of the "[time] DETECTION: {...}" entries of the executable's alert log."""
    if not path.exists():
        return []
    entries, current = [], None
    for line in path.read_text(errors="replace").splitlines():
        match = re.match(r"^\[[^\]]+\] DETECTION: (.*)$", line)
        if match and current is None:
            body = match.group(1)
            if body == "{}":
                entries.append({})
            else:
                current = [body]
            continue
        if current is not None:
            current.append(line)
            if line == "}":
                entries.append(json.loads("\n".join(current)))
                current = None
    return entries


def served_entries():
    """The maps of the served alert log: one JSON line each (the alert object, whose
    alert_data holds the map)."""
    if not SERVED_ALERT_LOG.exists():
        return []
    out = []
    for line in SERVED_ALERT_LOG.read_text(errors="replace").splitlines():
        if not line.strip():
            continue
        item = json.loads(line)
        out.append(json.loads(item["alert_data"]) if "alert_data" in item else item)
    return out


def test_start_watches_each_path_and_syncs_the_intel(config_file, daemon, agent_copy, server, watched, tmp_path):
    globbed = tmp_path / "globbed"
    for name in ("w1", "w2", "other"):
        (globbed / name).mkdir(parents=True)
    paths = [str(watched), str(tmp_path / "missing"), str(globbed / "w*"), str(globbed / "none*")]
    agent = start_agent(config_file, daemon, agent_copy, engine_config(paths))
    expected = [watched, globbed / "w1", globbed / "w2"]
    for path in expected:
        agent.wait_for_line(log_line(WATCH, f"Started real-time monitoring on: {path}"), timeout=START_WAIT)

    # The sync runs beside the watch, so its request may come after the watch lines.
    wait_until(lambda: [r for r in server.requests("http") if r["path"] == SYNC_PATH and r["method"] == "GET"],
               timeout=START_WAIT, message="the intel sync request")
    assert lines_of(agent, WATCH) == [f"Started real-time monitoring on: {p}" for p in expected]
    # The watch and the initial sync both start with the engine; neither waits for the other.
    agent.wait_for_line(r"Intel synced successfully", timeout=START_WAIT)
    out = agent.stdout()
    starting = out.index("Starting detection engine")
    assert out.index("Syncing threat intel from server...") > starting
    assert out.index("Started real-time monitoring on: ") > starting
    assert agent.threads(WATCH_THREAD) == 1
    assert "Detection engine is disabled" not in out


def test_disabled_engine_logs_one_line_and_watches_nothing(config_file, daemon, agent_copy, server, watched):
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)], enabled=False))
    agent.wait_for_line(log_line(ENGINE, "Detection engine is disabled"), timeout=START_WAIT)
    (watched / "eicar.com").write_bytes(EICAR)
    assert agent.threads(WATCH_THREAD) == 0
    # The stop analyses every file written before it and lets the exchange under way finish:
    # once the daemon has ended, whatever the file could have caused has happened.
    assert agent.interrupt() == 0, agent.output()
    assert lines_of(agent, ENGINE) == ["Detection engine is disabled"]
    assert lines_of(agent, WATCH) == []
    assert [r for r in server.requests("http") if r["path"] == SYNC_PATH] == []
    assert submitted(server) == []


def test_backdoor_port_listener_and_connection_are_reported(config_file, daemon, agent_copy, server, watched):
    # The daemon's own command line matches this indicator: its detection comes after every
    # socket of the first cycle has been checked.
    server.script({"method": "GET", "path": SYNC_PATH, "json": {"indicators": [
        {"indicator_type": "CommandLine", "id": "srv-self", "value": str(AGENT_DIR / "zelto-agent")}]}})
    backdoor = socket.create_server(("127.0.0.1", 4444))
    web = socket.create_server(("127.0.0.1", 8080))
    client = socket.create_connection(("127.0.0.1", 4444), timeout=5)
    accepted, _ = backdoor.accept()
    try:
        agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]))
        listening = wait_for_detection(server, lambda m: m.get("matched_value") == "LISTEN:0.0.0.0:4444",
                                       "the listening-port detection")[0]
        outbound = wait_for_detection(server, lambda m: m.get("matched_value") == "127.0.0.1:4444",
                                      "the outbound detection")[0]
        agent.wait_for_line(log_line(ENGINE, "[DETECTION] Suspicious LISTENING port detected: 4444"))
        agent.wait_for_line(log_line(ENGINE, "[DETECTION] Suspicious outbound connection: 127.0.0.1:4444"))

        assert listening["ioc_id"] == "port-4444"
        assert listening["map"]["description"] == "Suspicious port 4444 is LISTENING locally - possible backdoor"
        assert listening["map"]["source"] == "network"
        assert outbound["ioc_id"] == "port-4444"
        assert outbound["map"]["description"] == "Metasploit/C2 default port 4444"
        wait_for_detection(server, lambda m: m.get("ioc_id") == "srv-self", "the end of the socket checks")
        assert not [d for d in submitted(server) if "8080" in d["map"].get("matched_value", "")]
        assert not [m for m in lines_of(agent, ENGINE) if "8080" in m]
    finally:
        for s in (accepted, client, web, backdoor):
            s.close()


def test_an_ipv4_peer_on_a_dual_stack_socket_matches_its_ipaddress_indicator(config_file, daemon, agent_copy,
                                                                             server, watched):
    # The accepted socket of a dual-stack listener shows its IPv4 peer as ::ffff:127.0.0.3.
    server.script({"method": "GET", "path": SYNC_PATH, "json": {"indicators": [
        {"indicator_type": "IPAddress", "id": "srv-peer", "value": "127.0.0.3"},
        {"indicator_type": "CommandLine", "id": "srv-self", "value": str(AGENT_DIR / "zelto-agent")}]}})
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    listener.bind(("::", 0))
    listener.listen()
    port = listener.getsockname()[1]
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    client.bind(("127.0.0.3", 0))
    client.connect(("127.0.0.1", port))
    accepted, peer = listener.accept()
    try:
        assert peer[0] == "::ffff:127.0.0.3"
        client_port = client.getsockname()[1]
        agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]))
        # The daemon's own command line is checked after every socket of the cycle.
        wait_for_detection(server, lambda m: m.get("ioc_id") == "srv-self", "the end of the socket checks")
        found = [d for d in submitted(server) if d["ioc_id"] == "srv-peer"]
        assert found, agent.output()
        assert found[0]["map"]["matched_value"] == f"127.0.0.3:{client_port}"
        # The line shows the socket's own address, an IPv6 one, in brackets before its port.
        agent.wait_for_line(log_line(ENGINE,
                                     f"[DETECTION] Suspicious outbound connection: [::ffff:127.0.0.3]:{client_port}"))
    finally:
        for s in (accepted, client, listener):
            s.close()


def test_process_named_like_a_synced_indicator_is_reported(config_file, daemon, agent_copy, server, watched,
                                                           tmp_path):
    server.script({"method": "GET", "path": SYNC_PATH, "json": {"indicators": [
        {"indicator_type": "ProcessName", "id": "srv-proc-1", "value": "ZbbEvilProc", "severity": "high",
         "confidence": 0.9, "description": "Black-box test process"}]}})
    program = tmp_path / "zbbevilproc"
    shutil.copy2("/usr/bin/sleep", program)
    process = subprocess.Popen([str(program), "120"])
    try:
        agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]))
        found = wait_for_detection(server, lambda m: m.get("ioc_id") == "srv-proc-1", "the process detection")[0]
        agent.wait_for_line(log_line(ENGINE, "[DETECTION] Suspicious process detected: zbbevilproc"))
        assert found["map"]["matched_value"] == "zbbevilproc"
        assert found["map"]["source"] == "process"
        assert found["map"]["description"] == "Black-box test process"
        assert found["process_name"] == "zbbevilproc"
    finally:
        process.kill()
        process.wait(timeout=10)


def test_eicar_in_a_watched_folder_gives_both_detections_everywhere(config_file, daemon, agent_copy, server,
                                                                   watched):
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]))
    agent.wait_for_line(log_line(WATCH, f"Started real-time monitoring on: {watched}"), timeout=START_WAIT)
    target = watched / "eicar.com"
    target.write_bytes(EICAR)

    analysis = wait_for_detection(server, lambda m: m.get("signature") == "eikar-standard-test",
                                  "the file-analysis detection")[0]
    indicator = wait_for_detection(server, lambda m: m.get("ioc_id") == "filehash-001" and
                                   m.get("matched_value") == str(target), "the indicator detection")[0]
    assert analysis["map"] == {"signature": "eikar-standard-test", "file_path": str(target)}
    assert indicator["map"]["source"] == "file"
    assert indicator["map"]["indicator_type"] == "FileHash"
    assert indicator["file_path"] == str(target)

    def logged_in(entries):
        maps = entries()
        return (any(m == {"signature": "eikar-standard-test", "file_path": str(target)} for m in maps) and
                any(m.get("ioc_id") == "filehash-001" and m.get("matched_value") == str(target) for m in maps))

    wait_until(lambda: logged_in(lambda: entries_beside_executable(AGENT_DIR / "alert.log")), timeout=10,
               message="both detections in the alert log beside the executable")
    wait_until(lambda: logged_in(served_entries), timeout=10,
               message="both detections in the served alert log")


def test_a_file_beyond_the_size_cap_is_named_and_the_next_one_detected(config_file, daemon, agent_copy, server,
                                                                      watched):
    agent = start_agent(config_file, daemon, agent_copy, engine_config([str(watched)]))
    agent.wait_for_line(log_line(WATCH, f"Started real-time monitoring on: {watched}"), timeout=START_WAIT)
    # Sparse: 60 MB of size, no disk space.
    large = watched / "large.bin"
    with open(large, "wb") as out:
        out.truncate(60_000_000)
    target = watched / "eicar.com"
    target.write_bytes(EICAR)
    agent.wait_for_line(log_line(ENGINE, f"File {large} could not be analysed: larger than 50000000 bytes"),
                        timeout=START_WAIT)
    wait_for_detection(server, lambda m: m.get("signature") == "eikar-standard-test" and
                       m.get("file_path") == str(target), "the detection of the file written after the large one")
