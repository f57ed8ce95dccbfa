"""Agent core seen from outside: which configuration file is loaded, the start-up and
shutdown lines with their format on standard output and in the day file, the signals
that end a run, the local API token file and a logging set-up that fails."""

import datetime
import os
import re
import shutil
import signal
import stat
from collections import Counter
from pathlib import Path

import pytest

from conftest import CONFIG_PATH, STOP_WAIT, remove, render_config, write_config

START_WAIT = 15.0
STARTED = "Agent started successfully. All modules running."
SHUTTING_DOWN = "Shutting down agent..."
STOPPED = "Agent stopped gracefully."

USR_LOCAL_CONFIG = Path("/usr/local/etc/zelto/config.toml")
INSTALL_ROOT = Path("/opt/zelto")
INSTALLED_BIN = INSTALL_ROOT / "bin" / "zelto-agent"
TOKEN_DIR = Path("/var/run/zelto")
TOKEN_FILE = TOKEN_DIR / "token"
ROOT_FALLBACK_DIR = Path("/root/.zelto")
ETC_LOGS = Path("/etc/zelto/logs")
SCRATCH = Path("/var/lib/zelto-core-tests")

TIMESTAMP = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z"
# One plain line: time, level in five characters, target, message.
PLAIN_LINE = re.compile(rf"^({TIMESTAMP}) ( INFO| WARN|ERROR) (\S+): (.*)$")
ESC = "\x1b"


def coloured_line(level_code, level_text):
    """A coloured line of target zelto_agent: dim time, coloured level, dim target and ':'."""
    e = re.escape(ESC)
    return re.compile(rf"^{e}\[2m({TIMESTAMP}){e}\[0m {e}\[{level_code}m{level_text}{e}\[0m "
                      rf"{e}\[2mzelto_agent{e}\[0m{e}\[2m:{e}\[0m (.*)$")


COLOURED_INFO = coloured_line(32, " INFO")
COLOURED_WARN = coloured_line(33, " WARN")
NEW_TOKEN = re.compile(r"token-[0-9a-f]{32}")


# ---------------------------------------------------------------------------------------
# State shared by the tests of this file (one sandbox runs them all)


@pytest.fixture(autouse=True)
def clean_state():
    """Every test starts without configuration candidates, token files or leftovers of
    an earlier test, and leaves none behind."""
    leftovers = (CONFIG_PATH, USR_LOCAL_CONFIG, INSTALL_ROOT, TOKEN_DIR, ROOT_FALLBACK_DIR, ETC_LOGS, SCRATCH)
    for path in leftovers:
        remove(path)
    yield
    for path in leftovers:
        remove(path)


@pytest.fixture
def installed_agent(agent_bin):
    """The binary copied to /opt/zelto/bin/zelto-agent, so that the candidate beside the
    executable's directory is /opt/zelto/config.toml, a path of the sandbox."""
    INSTALLED_BIN.parent.mkdir(parents=True)
    shutil.copy2(agent_bin, INSTALLED_BIN)
    return str(INSTALLED_BIN)


@pytest.fixture
def empty_dir(tmp_path):
    """A working directory without config.toml."""
    path = tmp_path / "cwd"
    path.mkdir()
    return path


# ---------------------------------------------------------------------------------------
# Helpers


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc)


def run(daemon, **kwargs):
    """Starts the daemon, waits for the end of the start-up, interrupts it and checks that
    it ends normally; returns the Daemon."""
    agent = daemon(**kwargs)
    agent.wait_for_line(re.escape(STARTED) + "$", timeout=START_WAIT)
    agent.wait_for_handler(signal.SIGINT)
    assert agent.interrupt() == 0, agent.output()
    return agent


def messages(text, target="zelto_agent"):
    """Messages of the plain lines of `target` in `text`."""
    found = []
    for line in text.splitlines():
        match = PLAIN_LINE.match(line)
        if match and match.group(3) == target:
            found.append(match.group(4))
    return found


def assert_in_order(found, expected, context=""):
    """Each expected message (a regex matched in full) appears after the previous one;
    other lines may lie in between. Returns the positions."""
    positions = []
    start = 0
    for pattern in expected:
        regex = re.compile(pattern)
        for index in range(start, len(found)):
            if regex.fullmatch(found[index]):
                positions.append(index)
                start = index + 1
                break
        else:
            pytest.fail(f"no {pattern!r} after position {start} in:\n" + "\n".join(found) + "\n" + context)
    return positions


def token_lines(agent):
    return [m for m in messages(agent.stdout())
            if m.startswith(("Created new IPC token at ", "Failed to read existing token: "))]


def day_file(file_path, before, after):
    """The one day file of `file_path` (the dates of the run lie between `before` and
    `after`); fails when there is none or the base name itself exists."""
    path = Path(file_path)
    dates = {before.date().isoformat(), after.date().isoformat()}
    present = sorted(p.name for p in path.parent.iterdir()) if path.parent.is_dir() else []
    assert path.name not in present, f"{path} itself was written: {present}"
    matching = [name for name in present if name in {f"{path.name}.{d}" for d in dates}]
    assert len(matching) == 1, f"day file of {path} for {dates} not found among {present}"
    return path.parent / matching[0]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def identity(path):
    """What changes when a file is rewritten or replaced."""
    st = os.stat(path)
    return st.st_ino, st.st_mtime_ns, st.st_size


# ---------------------------------------------------------------------------------------
# Configuration search


def test_a_broken_first_file_gives_way_to_the_second(daemon, installed_agent, empty_dir):
    write_config("[agent\nagent_id = \"broken\"\n", CONFIG_PATH)
    write_config({"agent": {"agent_id": "from-usr-local"}}, USR_LOCAL_CONFIG)
    agent = run(daemon, binary=installed_agent, cwd=empty_dir)

    config_lines = [line for line in agent.stderr().splitlines() if "config" in line.lower()]
    assert len(config_lines) == 2, agent.output()
    assert config_lines[0].startswith(f"Skipped config file {CONFIG_PATH}: "), agent.output()
    assert config_lines[1] == "Loaded config from: /usr/local/etc/zelto/config.toml", agent.output()
    assert agent.stderr().splitlines()[:2] == config_lines
    assert "Agent ID: from-usr-local" in messages(agent.stdout())


def test_every_rejected_file_is_named_with_its_reason_before_the_default_line(daemon, installed_agent, empty_dir):
    """A broken /etc/zelto file and an incomplete /usr/local/etc/zelto one (only [agent] with a
    server URL and a key): both are named, in candidate order, with why they cannot be used,
    before the unchanged line of the built-in configuration; missing candidates are not."""
    write_config("[agent\nagent_id = \"broken\"\n", CONFIG_PATH)
    USR_LOCAL_CONFIG.parent.mkdir(parents=True, exist_ok=True)
    USR_LOCAL_CONFIG.write_text('[agent]\nserver_url = "http://127.0.0.1:50051"\napi_key = "k"\n')
    agent = run(daemon, binary=installed_agent, cwd=empty_dir)

    lines = agent.stderr().splitlines()
    assert len(lines) >= 3, agent.output()
    assert re.fullmatch(rf"Skipped config file {re.escape(CONFIG_PATH)}: .*line 1.*", lines[0]), agent.output()
    assert lines[1].startswith(f"Skipped config file {USR_LOCAL_CONFIG}: missing field `"), agent.output()
    assert lines[2] == "Using default config (no config file found)", agent.output()
    assert not any(line.startswith("Skipped config file") for line in lines[3:]), agent.output()


def test_a_file_without_the_tunnel_section_leaves_the_built_in_configuration(daemon, installed_agent,
                                                                             empty_dir, tmp_path):
    write_config(render_config(drop=("tunnel",)), CONFIG_PATH)
    home = tmp_path / "home"
    home.mkdir()
    before = utc_now()
    agent = run(daemon, binary=installed_agent, cwd=empty_dir, env={"HOME": str(home)})
    after = utc_now()

    assert agent.stderr().splitlines()[:2] == [f"Skipped config file {CONFIG_PATH}: missing field `tunnel`",
                                               "Using default config (no config file found)"], agent.output()
    assert not any(line.startswith("Loaded config from") for line in agent.stderr().splitlines())
    found = messages(agent.stdout())
    ids = [m for m in found if m.startswith("Agent ID: ")]
    assert len(ids) == 1 and re.fullmatch(r"Agent ID: agent-\d+", ids[0]), found
    millis = int(ids[0].removeprefix("Agent ID: agent-"))
    assert before.timestamp() * 1000 - 1000 <= millis <= after.timestamp() * 1000 + 1000
    assert any(re.fullmatch(r"Server URL: https://[A-Za-z0-9.-]+", m) for m in found), found
    # The built-in log file lies under HOME.
    assert STARTED in messages(day_file(home / ".veldcrest" / "agent.log", before, after).read_text())


@pytest.mark.parametrize("launch", ["absolute", "relative"])
def test_the_file_beside_the_executables_directory_is_the_third_candidate(daemon, installed_agent,
                                                                          empty_dir, launch):
    """Launched by its absolute path the daemon reads /opt/zelto/config.toml; launched as
    ./zelto-agent from /opt/zelto/bin its directory is "." and the third candidate is the
    bare config.toml of the working directory. Relative log paths follow the file."""
    write_config({"agent": {"agent_id": "beside-parent"},
                  "logging": {"file_path": "logs/agent.log"}}, INSTALL_ROOT / "config.toml")
    if launch == "absolute":
        binary, cwd = installed_agent, empty_dir
        loaded, loading, agent_id = "/opt/zelto/config.toml", "/opt/zelto/bin/config.toml", "beside-parent"
        log_dir = INSTALL_ROOT / "logs"
    else:
        write_config({"agent": {"agent_id": "in-working-dir"},
                      "logging": {"file_path": "logs/agent.log"}}, INSTALLED_BIN.parent / "config.toml")
        binary, cwd = "./zelto-agent", INSTALLED_BIN.parent
        loaded, loading, agent_id = "config.toml", "./config.toml", "in-working-dir"
        log_dir = INSTALLED_BIN.parent / "logs"
    before = utc_now()
    agent = run(daemon, binary=binary, cwd=cwd)
    after = utc_now()

    assert agent.stderr().splitlines()[0] == f"Loaded config from: {loaded}", agent.output()
    found = messages(agent.stdout())
    assert found[0] == f"Loading config from: {loading}", found
    assert f"Agent ID: {agent_id}" in found
    assert STARTED in messages(day_file(log_dir / "agent.log", before, after).read_text())


@pytest.mark.parametrize("kind", ["file", "directory"])
def test_config_toml_in_the_working_directory(daemon, installed_agent, empty_dir, kind):
    """A file is the last candidate (its relative log path stays relative to the working
    directory); a directory of that name is passed over."""
    if kind == "file":
        write_config({"agent": {"agent_id": "from-cwd"}, "logging": {"file_path": "cwd-logs/agent.log"}},
                     empty_dir / "config.toml")
    else:
        (empty_dir / "config.toml").mkdir()
        (empty_dir / "config.toml" / "config.toml").write_text(render_config())
    before = utc_now()
    agent = run(daemon, binary=installed_agent, cwd=empty_dir)
    after = utc_now()

    first = agent.stderr().splitlines()[0]
    if kind == "file":
        assert first == "Loaded config from: config.toml", agent.output()
        assert "Agent ID: from-cwd" in messages(agent.stdout())
        assert STARTED in messages(day_file(empty_dir / "cwd-logs" / "agent.log", before, after).read_text())
    else:
        assert agent.stderr().splitlines()[:2] == [
            "Skipped config file config.toml: cannot read the file: not a regular file",
            "Using default config (no config file found)"], agent.output()


def test_a_relative_log_path_resolves_under_the_configuration_directory(config_file, daemon):
    config_file({"logging": {"file_path": "logs/agent.log", "audit_path": "logs/audit.log"}})
    before = utc_now()
    agent = run(daemon)
    after = utc_now()
    assert agent.stderr().splitlines()[0] == "Loaded config from: /etc/zelto/config.toml"
    assert STARTED in messages(day_file(ETC_LOGS / "agent.log", before, after).read_text())


# ---------------------------------------------------------------------------------------
# Start-up, shutdown and the log lines


def test_start_up_and_shutdown_lines_reach_standard_output_and_the_day_file(config_file, daemon, agent_bin):
    log_path = SCRATCH / "run" / "agent.log"
    config_file({"agent": {"agent_id": "core-agent", "server_url": "http://127.0.0.1:9"},
                 "scanner": {"enabled": False, "max_ports_per_scan": 1000},
                 "logging": {"file_path": str(log_path)}})
    before = utc_now()
    # A local time zone far from UTC: time stamps and the day file stay in UTC.
    agent = daemon(env={"TZ": "ZLT-5:45"})
    agent.wait_for_line(re.escape(STARTED) + "$", timeout=START_WAIT)
    agent.wait_for_line(r"Starting network scanner with max ports: 1000$")
    agent.wait_for_handler(signal.SIGINT)
    assert agent.interrupt() == 0, agent.output()
    after = utc_now()

    assert agent.stderr().splitlines()[0] == "Loaded config from: /etc/zelto/config.toml"
    stdout_lines = agent.stdout().splitlines()
    assert ESC not in agent.stdout()
    for line in stdout_lines:
        match = PLAIN_LINE.match(line)
        assert match, f"not a plain log line: {line!r}"
        stamp = datetime.datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S.%fZ")
        stamp = stamp.replace(tzinfo=datetime.timezone.utc)
        assert before - datetime.timedelta(seconds=2) <= stamp <= after + datetime.timedelta(seconds=2), line

    found = messages(agent.stdout())
    executable_dir = os.path.dirname(agent_bin)
    positions = assert_in_order(found, [
        re.escape(f"Loading config from: {executable_dir}/config.toml"),
        re.escape("Starting Veldcrest Agent v1.0.0"),
        re.escape("Agent ID: core-agent"),
        re.escape("Server URL: http://127.0.0.1:9"),
        re.escape("Created new IPC token at /var/run/zelto/token"),
        re.escape(STARTED),
        re.escape(SHUTTING_DOWN),
        re.escape(STOPPED),
    ], agent.output())
    assert positions[0] == 0, found
    scanner = [i for i, m in enumerate(found) if m.startswith("Starting network scanner")]
    assert [found[i] for i in scanner] == ["Starting network scanner with max ports: 1000"], found
    assert positions[4] < scanner[0] < positions[6], found
    for message in (STARTED, SHUTTING_DOWN, STOPPED):
        assert found.count(message) == 1, found

    # The file holds every line up to the last one of run_agent, and nothing else. Lines
    # of different threads may be queued in another order than they were printed.
    file_lines = day_file(log_path, before, after).read_text().splitlines()
    stopped_at = next(i for i, line in enumerate(stdout_lines) if line.endswith(f"zelto_agent: {STOPPED}"))
    missing = Counter(stdout_lines[:stopped_at + 1]) - Counter(file_lines)
    assert not missing, f"lines missing from the day file: {list(missing)}"
    extra = Counter(file_lines) - Counter(stdout_lines)
    assert not extra, f"day file lines not on standard output: {list(extra)}"


@pytest.mark.parametrize("no_color", [None, ""], ids=["unset", "empty"])
def test_without_no_color_both_outputs_carry_colour_codes(config_file, daemon, no_color):
    log_path = SCRATCH / "colour" / "agent.log"
    config_file({"logging": {"file_path": str(log_path)}})
    # An unreadable token file gives one warning line to look at as well.
    TOKEN_DIR.mkdir(parents=True)
    TOKEN_FILE.write_bytes(b"\xc3\x28")
    before = utc_now()
    if no_color is None:
        agent = run(daemon, unset=("NO_COLOR",))
    else:
        agent = run(daemon, env={"NO_COLOR": no_color})
    after = utc_now()
    file_text = day_file(log_path, before, after).read_text()

    for name, text in (("standard output", agent.stdout()), ("day file", file_text)):
        lines = text.splitlines()
        assert lines and all(line.startswith(f"{ESC}[2m") for line in lines), f"{name}:\n{text}"
        info = [COLOURED_INFO.match(line) for line in lines]
        assert STARTED in [m.group(2) for m in info if m], f"{name}:\n{text}"
        warn = [COLOURED_WARN.match(line) for line in lines]
        assert any(m and m.group(2).startswith("Failed to read existing token: ") for m in warn), \
            f"{name}:\n{text}"


def test_a_second_interrupt_during_shutdown_changes_nothing(config_file, daemon):
    agent = daemon()
    agent.wait_for_line(re.escape(STARTED) + "$", timeout=START_WAIT)
    agent.wait_for_handler(signal.SIGINT)
    agent.send(signal.SIGINT)
    agent.send(signal.SIGINT)
    agent.send(signal.SIGINT)
    assert agent.wait() == 0, agent.output()
    found = messages(agent.stdout())
    assert found.count(SHUTTING_DOWN) == 1 and found.count(STOPPED) == 1, found
    assert found.index(SHUTTING_DOWN) < found.index(STOPPED)


def test_sigterm_gives_the_shutdown_of_an_interrupt(config_file, daemon):
    agent = daemon()
    agent.wait_for_line(re.escape(STARTED) + "$", timeout=START_WAIT)
    agent.wait_for_handler(signal.SIGTERM)
    assert agent.terminate(timeout=STOP_WAIT) == 0, agent.output()
    found = messages(agent.stdout())
    assert found.count(SHUTTING_DOWN) == 1 and found.count(STOPPED) == 1, found
    assert found.index(SHUTTING_DOWN) < found.index(STOPPED)


# ---------------------------------------------------------------------------------------
# Local API token file


def test_the_first_start_creates_the_token_and_later_starts_reuse_it(config_file, daemon):
    first = run(daemon)
    assert token_lines(first) == ["Created new IPC token at /var/run/zelto/token"], first.output()
    token = TOKEN_FILE.read_bytes()
    assert len(token) == 38 and NEW_TOKEN.fullmatch(token.decode()), token
    assert mode(TOKEN_FILE) == 0o600 and mode(TOKEN_DIR) == 0o700
    assert sorted(os.listdir(TOKEN_DIR)) == ["token"]

    written = identity(TOKEN_FILE)
    second = run(daemon)
    assert token_lines(second) == [], second.output()
    assert TOKEN_FILE.read_bytes() == token and identity(TOKEN_FILE) == written

    # Without the file a new, different token is made.
    TOKEN_FILE.unlink()
    third = run(daemon)
    assert token_lines(third) == ["Created new IPC token at /var/run/zelto/token"], third.output()
    renewed = TOKEN_FILE.read_bytes()
    assert NEW_TOKEN.fullmatch(renewed.decode()) and renewed != token


REUSED = "reused"
RENEWED = "renewed"
EXISTING_TOKEN_FILES = [
    pytest.param(b"  token-from-earlier \n", REUSED, False, id="spaces-and-line-feed"),
    pytest.param(b"\t\r\ntoken-from-earlier\r\n", REUSED, False, id="tab-and-crlf"),
    pytest.param(b"", RENEWED, False, id="empty"),
    pytest.param(b" \n\t\n", RENEWED, False, id="white-space-only"),
    pytest.param(b"token-\xff\xfe", RENEWED, True, id="invalid-utf8"),
]


@pytest.mark.parametrize("content, outcome, warns", EXISTING_TOKEN_FILES)
def test_an_existing_token_file(config_file, daemon, content, outcome, warns):
    # An existing directory keeps its permissions; a rewritten file becomes owner-only.
    TOKEN_DIR.mkdir(parents=True)
    TOKEN_DIR.chmod(0o755)
    TOKEN_FILE.write_bytes(content)
    TOKEN_FILE.chmod(0o644)
    before = identity(TOKEN_FILE)
    agent = run(daemon)

    lines = token_lines(agent)
    if outcome == REUSED:
        assert lines == [], agent.output()
        assert TOKEN_FILE.read_bytes() == content and identity(TOKEN_FILE) == before
    else:
        expected = ["Created new IPC token at /var/run/zelto/token"]
        if warns:
            assert len(lines) == 2 and re.fullmatch(r"Failed to read existing token: \S.*", lines[0]), lines
            lines = lines[1:]
        assert lines == expected, agent.output()
        assert NEW_TOKEN.fullmatch(TOKEN_FILE.read_bytes().decode())
        assert mode(TOKEN_FILE) == 0o600
    assert mode(TOKEN_DIR) == 0o755


@pytest.mark.parametrize("blocked", ["run-dir-is-a-file", "token-is-a-directory", "home-unset"])
def test_the_fallback_token_file_under_home(config_file, daemon, tmp_path, blocked):
    if blocked == "token-is-a-directory":
        TOKEN_FILE.mkdir(parents=True)
    else:
        TOKEN_DIR.write_text("not a directory")
    if blocked == "home-unset":
        home, start = Path("/root"), {"unset": ("HOME",)}
    else:
        home = tmp_path / "home"
        home.mkdir()
        start = {"env": {"HOME": str(home)}}
    fallback = home / ".zelto" / "token"

    tokens = []
    for _ in range(2):
        agent = run(daemon, **start)
        lines = token_lines(agent)
        if blocked == "token-is-a-directory":
            assert len(lines) == 2 and lines[0].startswith("Failed to read existing token: "), lines
            lines = lines[1:]
        # The fallback is written at every start and never read back.
        assert lines == [f"Created new IPC token at {fallback}"], agent.output()
        tokens.append(fallback.read_bytes().decode())
        assert NEW_TOKEN.fullmatch(tokens[-1]), tokens
        assert mode(fallback) == 0o600 and mode(fallback.parent) == 0o700
    assert tokens[0] != tokens[1]


# ---------------------------------------------------------------------------------------
# An unusable log file or folder


def block_log_directory():
    """A log path below a regular file: its directory cannot be created."""
    SCRATCH.mkdir(parents=True)
    (SCRATCH / "plain-file").write_text("")
    return str(SCRATCH / "plain-file" / "logs" / "agent.log"), f"{SCRATCH}/plain-file: Not a directory"


def block_day_file():
    """A log path whose day files (yesterday, today, tomorrow) are directories."""
    directory = SCRATCH / "blocked"
    today = utc_now().date()
    for offset in (-1, 0, 1):
        (directory / f"agent.log.{(today + datetime.timedelta(days=offset)).isoformat()}").mkdir(parents=True)
    return str(directory / "agent.log"), f"{directory}/agent.log.{today.isoformat()}: Is a directory"


def dangling_log_folder():
    """The log folder is a link to a folder that does not exist."""
    SCRATCH.mkdir(parents=True)
    (SCRATCH / "logs").symlink_to(SCRATCH / "gone" / "logs")
    return (str(SCRATCH / "logs" / "agent.log"),
            f"{SCRATCH}/gone: No such file or directory (the link {SCRATCH}/logs leads there)")


@pytest.mark.parametrize("block", [
    pytest.param(block_log_directory, id="directory"),
    pytest.param(block_day_file, id="day-file"),
    pytest.param(dangling_log_folder, id="dangling-link"),
])
def test_an_unusable_log_file_or_folder_leaves_the_daemon_running_on_standard_output(config_file, daemon, block):
    path, named = block()
    config_file({"logging": {"file_path": path}})
    agent = daemon()
    agent.wait_for_line(re.escape(STARTED) + "$", timeout=START_WAIT)
    assert agent.interrupt(timeout=30.0) == 0, agent.output()
    lines = agent.stderr().splitlines()
    assert lines == ["Loaded config from: /etc/zelto/config.toml", f"Couldn't create writer for logs: {named}"], \
        agent.output()
    assert STOPPED in messages(agent.stdout())
    assert not (SCRATCH / "gone").exists(), "a dangling link is not turned into folders"
