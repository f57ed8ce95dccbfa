"""Shared helpers of the black-box tests.

The tests run the real zelto-agent binary, as root, inside scripts/sandbox: there the
daemon's fixed paths (/etc/zelto, /var/run/zelto, /var/log/..., /sbin/pfctl, ...) are
private, so the tests may write configuration files and put fake system tools in place.
Outside the sandbox these helpers refuse to run.

Helpers offered:
  render_config(overrides, drop, extra)  complete eight-section config.toml text
  write_config(text_or_overrides, path)  writes it (default /etc/zelto/config.toml)
  daemon (fixture)                       starts zelto-agent; Daemon has wait_for_line,
                                         wait_for_handler, interrupt, terminate, thread
                                         counts, ...
  fake_tool(path, ...)                   a fake executable that records argv and stdin
  thread_names / count_threads           threads of a process by name (/proc/PID/task)
  wait_until(predicate, timeout)         bounded polling
  free_port / wait_for_port              loopback ports
  Dashboard.start / dashboard_environment  the dashboard's test driver, run as a user
Every wait has a bound.
"""

import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

CONFIG_PATH = "/etc/zelto/config.toml"
DEFAULT_WAIT = 10.0
POLL_INTERVAL = 0.05

# What the daemon's stop after SIGINT may take by its own limits: the stop's limit on analysing
# the files written before it, twice the engine's wait for its last lines, the grace of the
# exchange with the server under way, and the wait for the queued log lines to be written out.
STOP_ANALYSIS_LIMIT = 5.0
STOP_LAST_LINES = 2 * 0.5
STOP_SEND_GRACE = 3.0
STOP_LOG_DRAIN = 1.0
STOP_ALLOWED = STOP_ANALYSIS_LIMIT + STOP_LAST_LINES + STOP_SEND_GRACE + STOP_LOG_DRAIN
# Room, at ten times the usual load, for the rest of the shutdown (cancelled tasks, joined
# threads, the process's end), which takes well under a second on an idle machine.
STOP_MARGIN = 10.0
# A bound on a whole stop, and the wait for it: above everything the daemon may take.
STOP_BOUND = STOP_ALLOWED + STOP_MARGIN
STOP_WAIT = STOP_BOUND + 10.0
# The trust rule of remembered state: what was read may be remembered only when the file's last
# change lies at least this long before the read.
TRUST_MARGIN = 2.0


# ---------------------------------------------------------------------------------------
# Sandbox guard and paths


def in_sandbox():
    """True inside scripts/sandbox: its overlay over /etc is mounted."""
    try:
        with open("/proc/self/mounts") as mounts:
            return any(line.split()[:2] == ["zelto-sandbox-etc", "/etc"] for line in mounts)
    except OSError:
        return False


def pytest_sessionstart(session):
    if not in_sandbox():
        pytest.exit("black-box tests change system paths: run them through scripts/sandbox", returncode=2)
    if os.geteuid() != 0:
        pytest.exit("black-box tests must run as root", returncode=2)


@pytest.fixture(scope="session")
def agent_bin():
    """Path of the zelto-agent binary under test (ZELTO_AGENT_BIN)."""
    path = os.environ.get("ZELTO_AGENT_BIN", "")
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"ZELTO_AGENT_BIN does not name an executable: {path!r}")
    return path


@pytest.fixture(scope="session")
def source_dir():
    """The project's source directory (ZELTO_SOURCE_DIR)."""
    return Path(os.environ.get("ZELTO_SOURCE_DIR", Path(__file__).resolve().parents[2]))


@pytest.fixture(scope="session")
def build_dir():
    """The build directory (ZELTO_BUILD_DIR)."""
    value = os.environ.get("ZELTO_BUILD_DIR")
    if not value:
        pytest.fail("ZELTO_BUILD_DIR is not set")
    return Path(value)


def online_processors():
    """What the daemon counts as its processors: the CPUs it may run on (its affinity
    mask, inherited from the test), else the number of online processors."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except OSError:
        count = os.sysconf("SC_NPROCESSORS_ONLN")
        return count if count and count > 0 else 1


# ---------------------------------------------------------------------------------------
# Configuration file


class Raw(str):
    """A value written into config.toml exactly as given (any TOML, or broken text)."""


def default_config_values():
    """A complete, valid configuration that keeps the daemon quiet: no telemetry,
    detection, protection or scanning, and a server address where nothing listens.
    Tests override what they exercise."""
    return {
        "agent": {
            "agent_id": "blackbox-agent",
            "machine_identifier": "blackbox-machine",
            "server_url": "http://127.0.0.1:9",
            "api_key": "blackbox-api-key",
            "cert_path": "/etc/zelto/certs/agent.crt",
            "key_path": "/etc/zelto/certs/agent.key",
            "ca_path": "/etc/zelto/certs/ca.crt",
            "dev_mode": False,
        },
        "telemetry": {
            "enabled": False,
            "batch_size": 100,
            "batch_interval_seconds": 3600,
            "collect_processes": False,
            "collect_files": False,
            "collect_network": False,
            "collect_services": False,
            "collect_logs": False,
            "monitor_paths": [],
            "log_paths": [],
        },
        "detection": {
            "enabled": False,
            "signature_enabled": False,
            "heuristic_enabled": False,
            "rule_enabled": False,
            "anomaly_enabled": False,
        },
        "protection": {
            "enabled": False,
            "auto_quarantine": False,
            "auto_terminate": False,
            "auto_block_network": False,
            "quarantine_path": "/var/lib/zelto-blackbox/quarantine",
            "snapshot_on_critical": False,
            "snapshot_on_destructive": False,
        },
        "av": {
            "enabled": False,
            "signature_path": "/var/lib/zelto-blackbox/signatures",
            "update_interval_seconds": 3600,
            "heuristic_enabled": False,
        },
        "tunnel": {
            "enabled": False,
            "allowed_ranges": [],
        },
        "scanner": {
            "enabled": False,
            "max_ports_per_scan": 100,
            "allowed_ranges": [],
        },
        "logging": {
            "level": "info",
            "file_path": "/var/log/veldcrest-agent/agent.log",
            "audit_path": "/var/log/veldcrest-agent/audit.log",
        },
    }


def toml_value(value):
    """One value in TOML notation."""
    if isinstance(value, Raw):
        return str(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, str):
        # A JSON string (control characters as \uXXXX) is a valid TOML basic string.
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{k} = {toml_value(v)}" for k, v in value.items()) + " }"
    raise TypeError(f"no TOML form for {value!r}")


def render_config(overrides=None, drop=(), extra=""):
    """The text of a complete config.toml.

    overrides: {section: {key: value}}; a value of None removes that key, and a section
    given as None is left out. A section given as a Raw value replaces the whole table
    by "section = <raw>" (inline tables, arrays). drop: names of sections to leave out.
    extra: text appended at the end (unknown tables, duplicates, broken TOML)."""
    values = default_config_values()
    for section, keys in (overrides or {}).items():
        if keys is None or isinstance(keys, Raw):
            values[section] = keys
            continue
        table = values.setdefault(section, {})
        for key, value in keys.items():
            if value is None:
                table.pop(key, None)
            else:
                table[key] = value
    lines = []
    raw_sections = []
    for section, keys in values.items():
        if keys is None or section in drop:
            continue
        if isinstance(keys, Raw):
            raw_sections.append(f"{section} = {keys}")
            continue
        lines.append(f"[{section}]")
        lines.extend(f"{key} = {toml_value(value)}" for key, value in keys.items())
        lines.append("")
    # Plain key/value pairs must come before the first table header.
    text = "\n".join(raw_sections + ([""] if raw_sections else []) + lines)
    if extra:
        text += "\n" + extra + "\n"
    return text


def write_config(config=None, path=CONFIG_PATH):
    """Writes a config file: text as given, or render_config(config) for a dict/None."""
    text = config if isinstance(config, str) else render_config(config)
    target = Path(path)
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(text)
    return target


@pytest.fixture
def config_file():
    """Writes a complete quiet config to /etc/zelto/config.toml; call it with overrides
    to write another one. Removes the file at the end of the test."""
    written = []

    def write(config=None, path=CONFIG_PATH):
        written.append(write_config(config, path))
        return written[-1]

    write()
    yield write
    for path in written:
        try:
            path.unlink()
        except FileNotFoundError:
            pass


# ---------------------------------------------------------------------------------------
# Waiting


def wait_until(predicate, timeout=DEFAULT_WAIT, interval=POLL_INTERVAL, message="condition"):
    """Polls predicate until it returns a true value (which is returned); fails the
    test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {message}")
        time.sleep(interval)


def last_change_age(path):
    """Seconds since the last change of `path` (the later of its change and modification
    times), on the wall clock that the daemon's trust rule uses."""
    info = os.stat(path)
    return time.time() - max(info.st_ctime_ns, info.st_mtime_ns) / 1e9


def wait_until_settled(path, timeout=DEFAULT_WAIT):
    """Waits until the last change of `path` lies more than TRUST_MARGIN in the past (with a
    little room for the file system's coarse clock), so that a read of it from now on may be
    remembered."""
    wait_until(lambda: last_change_age(path) > TRUST_MARGIN + 0.25, timeout,
               message=f"the last change of {path} to lie {TRUST_MARGIN} s in the past")


# ---------------------------------------------------------------------------------------
# Files


def remove(path):
    """Removes a file, link or directory tree; nothing when there is none."""
    path = Path(path)
    if path.is_symlink() or path.is_file():
        path.unlink()
    elif path.is_dir():
        shutil.rmtree(path)


def install_agent(agent_bin, directory):
    """Copies zelto-agent into `directory` (made when missing) and returns the copy's path.
    The copy replaces the old one rather than rewriting it: the kernel may still hold the
    last run's image for a moment."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    target = directory / "zelto-agent"
    staged = directory / ".zelto-agent.new"
    shutil.copy2(agent_bin, staged)
    staged.replace(target)
    return target


# ---------------------------------------------------------------------------------------
# Processes and threads


def thread_table(pid):
    """Thread id to name (comm) for the threads of process `pid`; empty once it has ended."""
    table = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return table
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                table[tid] = comm.read().rstrip("\n")
        except OSError:
            pass  # the thread ended meanwhile
    return table


def thread_names(pid):
    """Names (comm) of the threads of process `pid`; empty once it has ended."""
    return list(thread_table(pid).values())


def count_threads(pid, name):
    """Number of threads of `pid` whose name is exactly `name`."""
    return sum(1 for n in thread_names(pid) if n == name)


def settled_thread_names(pid):
    """Names (comm) of the threads of `pid` once each has waited at least once of its own
    accord (a voluntary context switch), else None. Each of the daemon's threads names itself
    before anything else, and a new thread carries its creator's name until then: once every
    thread has waited, every name is the thread's own. None too once the process has ended."""
    names = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as status:
                waited = [int(line.split()[1]) for line in status if line.startswith("voluntary_ctxt_switches:")]
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().rstrip("\n")
        except OSError:
            continue  # the thread ended meanwhile
        if not waited or waited[0] == 0:
            return None
        names.append(name)
    return names or None


def process_state(pid):
    """One-letter state of `pid` from /proc (R, S, Z, ...), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2]


def caught_signals(pid):
    """Mask of the signals that `pid` has handlers for (bit n-1 for signal n); 0 when
    it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16)
    except OSError:
        pass
    return 0


class Daemon:
    """One running zelto-agent with its standard output and error captured to files."""

    def __init__(self, popen, stdout_path, stderr_path):
        self.popen = popen
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def stdout(self):
        return _read_text(self.stdout_path)

    def stderr(self):
        return _read_text(self.stderr_path)

    def output(self):
        """Standard output and standard error, for failure messages."""
        return f"--- stdout ---\n{self.stdout()[-4000:]}\n--- stderr ---\n{self.stderr()[-4000:]}"

    def wait_for_line(self, pattern, timeout=DEFAULT_WAIT, stream="stdout", since=0):
        """Waits for a line of `stream` ("stdout", "stderr" or "any") that matches the
        regular expression `pattern` (re.search), starting at character offset `since`;
        returns the match. Fails when the time runs out or the daemon has ended without
        printing it."""
        regex = re.compile(pattern)
        readers = {"stdout": [self.stdout], "stderr": [self.stderr], "any": [self.stdout, self.stderr]}[stream]
        deadline = time.monotonic() + timeout
        while True:
            exited = not self.running()
            for read in readers:
                for line in read()[since:].splitlines():
                    match = regex.search(line)
                    if match:
                        return match
            if exited:
                pytest.fail(f"zelto-agent ended ({self.popen.returncode}) without a line matching "
                            f"{pattern!r} on {stream}\n{self.output()}")
            if time.monotonic() >= deadline:
                pytest.fail(f"no line matching {pattern!r} on {stream} within {timeout} s\n{self.output()}")
            time.sleep(POLL_INTERVAL)

    def threads(self, name=None):
        """Names of the daemon's threads, or the number of those called `name`."""
        return thread_names(self.pid) if name is None else count_threads(self.pid, name)

    def wait_for_threads(self, name, count, timeout=DEFAULT_WAIT):
        """Waits until exactly `count` threads are called `name`."""
        wait_until(lambda: self.threads(name) == count or not self.running(), timeout,
                   message=f"{count} threads named {name!r} (have {self.threads()})")
        assert self.running(), f"zelto-agent ended early\n{self.output()}"

    def handles(self, sig=signal.SIGINT):
        """True when the daemon has a handler installed for `sig` (SigCgt in /proc)."""
        return bool(caught_signals(self.pid) & (1 << (int(sig) - 1)))

    def wait_for_handler(self, sig=signal.SIGINT, timeout=DEFAULT_WAIT):
        """Waits until the daemon handles `sig`, so that a signal sent next reaches its
        handler instead of ending the process by the default action."""
        wait_until(lambda: self.handles(sig) or not self.running(), timeout,
                   message=f"a handler for {signal.Signals(sig).name}")
        assert self.running(), f"zelto-agent ended early\n{self.output()}"

    def send(self, sig):
        if self.running():
            self.popen.send_signal(sig)

    def wait(self, timeout=DEFAULT_WAIT):
        """Waits for the daemon to end and returns its exit status (negative: signal)."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"zelto-agent did not end within {timeout} s\n{self.output()}")

    def interrupt(self, timeout=STOP_WAIT, wait_handler=True):
        """SIGINT once the daemon handles it (an earlier one would end it by the signal's
        default action), then the exit status. The default wait lies above all that the
        daemon's stop may take (STOP_ALLOWED)."""
        if wait_handler and self.running():
            self.wait_for_handler(signal.SIGINT, timeout)
        self.send(signal.SIGINT)
        return self.wait(timeout)

    def terminate(self, timeout=DEFAULT_WAIT):
        """SIGTERM, then the exit status."""
        self.send(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self.running():
            self.popen.kill()
        try:
            self.popen.wait(timeout=DEFAULT_WAIT)
        except subprocess.TimeoutExpired:
            pass


def _read_text(path):
    try:
        return Path(path).read_bytes().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


def daemon_environment(home, extra=None, unset=()):
    """The environment the daemon runs with: the test's own, without proxies, with
    NO_COLOR=1 and HOME set to `home`; `extra` adds or replaces, `unset` removes."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "grpc_proxy", "ftp_proxy")}
    env.update({"NO_COLOR": "1", "no_proxy": "*", "NO_PROXY": "*", "no_grpc_proxy": "*", "HOME": str(home)})
    env.pop("ZELTO_WORKER_THREADS", None)
    env.update(extra or {})
    for name in unset:
        env.pop(name, None)
    return env


@pytest.fixture
def daemon(agent_bin, tmp_path):
    """Starts zelto-agent: daemon(args=(), env=None, unset=(), close_std=False, cwd=None,
    binary=None) returns a Daemon. HOME is a fresh directory of the test. With close_std
    the daemon starts with standard output and error closed (nothing is captured).
    Daemons still running at the end of the test are killed."""
    started = []

    def start(args=(), env=None, unset=(), close_std=False, cwd=None, binary=None):
        index = len(started)
        home = tmp_path / f"home{index}"
        home.mkdir(exist_ok=True)
        stdout_path = tmp_path / f"daemon{index}.stdout"
        stderr_path = tmp_path / f"daemon{index}.stderr"
        environment = daemon_environment(home, env, unset)
        if close_std:
            popen = subprocess.Popen([binary or agent_bin, *args], env=environment, cwd=cwd,
                                     stdin=subprocess.DEVNULL, preexec_fn=_close_stdout_and_stderr)
        else:
            with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
                popen = subprocess.Popen([binary or agent_bin, *args], env=environment, cwd=cwd,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        started.append(Daemon(popen, stdout_path, stderr_path))
        return started[-1]

    yield start
    for d in started:
        d.kill()


def _close_stdout_and_stderr():
    os.close(1)
    os.close(2)


# ---------------------------------------------------------------------------------------
# Fake system tools

_FAKE_TOOL = """#!/usr/bin/python3
# Fake {name} for black-box tests: records its call, then answers as scripted.
import json, os, sys, time
data = sys.stdin.buffer.read()
call = {{"argv": sys.argv[1:], "stdin": data.decode("utf-8", "replace"), "cwd": os.getcwd(),
        "time": time.time()}}
with open({record!r}, "a") as record:
    record.write(json.dumps(call) + "\\n")
time.sleep({delay!r})
sys.stdout.write({stdout!r})
sys.stderr.write({stderr!r})
sys.exit({exit_code!r})
"""


class FakeTool:
    """A fake executable in place of a system tool; `calls()` lists its invocations
    as dicts with "argv" (arguments after the program name), "stdin", "cwd", "time"."""

    def __init__(self, path, record):
        self.path = Path(path)
        self.record = Path(record)

    def calls(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines() if line]

    def wait_for_calls(self, count=1, timeout=DEFAULT_WAIT):
        """Waits until the tool has been run at least `count` times; returns calls()."""
        return wait_until(lambda: len(self.calls()) >= count and self.calls(), timeout,
                          message=f"{count} call(s) of {self.path}")


def fake_tool(path, stdout="", stderr="", exit_code=0, delay=0.0, record=None):
    """Writes a fake executable at the absolute `path` (for example /sbin/pfctl) that
    records each call (argv and stdin) as one JSON line in `record` (default
    /tmp/fake-tools/<name>.calls), sleeps `delay` seconds, prints `stdout` and `stderr`
    and exits with `exit_code`. Only inside the sandbox, whose overlays keep it private."""
    if not in_sandbox():
        raise RuntimeError("fake tools may only be placed inside scripts/sandbox")
    target = Path(path)
    if not target.is_absolute():
        raise ValueError(f"fake tool path must be absolute: {path}")
    record = Path(record or f"/tmp/fake-tools/{target.name}.calls")
    record.parent.mkdir(parents=True, exist_ok=True)
    if record.exists():
        record.unlink()
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(_FAKE_TOOL.format(name=target.name, record=str(record), stdout=stdout, stderr=stderr,
                                        exit_code=exit_code, delay=delay))
    target.chmod(0o755)
    return FakeTool(target, record)


# ---------------------------------------------------------------------------------------
# Ports


def free_port():
    """A TCP port on 127.0.0.1 that is free right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for_port(port, timeout=DEFAULT_WAIT, host="127.0.0.1"):
    """Waits until something accepts TCP connections on host:port."""
    wait_until(lambda: port_open(port, host), timeout, message=f"a listener on {host}:{port}")


# ---------------------------------------------------------------------------------------
# The dashboard (tests that run it with the daemon)

# Bound of one dashboard answer or view change; holds on a heavily loaded machine (the
# dashboard polls every 5 s).
DASHBOARD_WAIT = 60.0


def dashboard_driver(build_dir):
    """Path of the dashboard's test driver in the build; skips the test when the dashboard
    was not built (no Qt 6 on the machine)."""
    path = Path(build_dir) / "ZeltoAgent/tests/dashboard_driver"
    if not os.access(path, os.X_OK):
        pytest.skip(f"the dashboard's test driver was not built: {path}")
    return path


def dashboard_environment(home, user):
    """The environment of a dashboard run by `user` with the home directory `home`: offscreen,
    without proxies; the daemon it starts inherits it."""
    return {
        "HOME": str(home), "USER": user, "LOGNAME": user, "PATH": "/usr/bin:/bin",
        "QT_QPA_PLATFORM": "offscreen", "QT_QUICK_BACKEND": "software", "NO_COLOR": "1",
        "no_proxy": "*", "NO_PROXY": "*", "no_grpc_proxy": "*", "LANG": "C.UTF-8",
    }


class Dashboard:
    """The dashboard's test driver (the dashboard as the program starts it, with a command
    channel on standard input): click, type and read items by their object names."""

    @classmethod
    def start(cls, program, account, env, stderr_path, groups=()):
        """Runs the driver `program` as the user `account` (a pwd entry) with `env`, its
        supplementary groups exactly `groups` (ids)."""
        with open(stderr_path, "wb") as err:
            popen = subprocess.Popen([str(program)], cwd="/", env=env, user=account.pw_uid, group=account.pw_gid,
                                     extra_groups=list(groups), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=err, text=True, bufsize=1)
        return cls(popen, stderr_path)

    def __init__(self, popen, stderr_path):
        self.popen = popen
        self.stderr_path = stderr_path
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        ready = self._next_line()
        assert ready == {"ready": True}, ready

    def _read(self):
        for line in self.popen.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _next_line(self):
        try:
            line = self.lines.get(timeout=DASHBOARD_WAIT)
        except queue.Empty:
            pytest.fail(f"the dashboard did not answer within {DASHBOARD_WAIT} s\n{self.stderr()}")
        if line is None:
            pytest.fail(f"the dashboard ended ({self.popen.poll()})\n{self.stderr()}")
        return json.loads(line)

    def stderr(self):
        return Path(self.stderr_path).read_text(errors="replace")[-4000:]

    def call(self, **command):
        self.popen.stdin.write(json.dumps(command) + "\n")
        self.popen.stdin.flush()
        reply = self._next_line()
        assert reply["ok"], f"{command}: {reply.get('error')}"
        return reply["value"]

    def click(self, name):
        return self.call(op="click", name=name)

    def type(self, name, text):
        return self.call(op="type", name=name, text=text)

    def paste(self, name, text):
        """Selects all in the field `name` and pastes `text` from the clipboard."""
        return self.call(op="paste", name=name, text=text)

    def get(self, name, prop):
        return self.call(op="get", name=name, prop=prop)

    def geometry(self, name):
        """Where the visible item `name` lies in the window: {"x", "y", "width", "height"}."""
        return self.call(op="geometry", name=name)

    def choose(self, panel, path):
        """Chooses the file `path` in the open file panel `panel` and confirms it."""
        return self.call(op="choose", name=panel, file=str(path))

    def wait_for(self, name, prop, predicate, what, timeout=DASHBOARD_WAIT):
        """Waits until the property satisfies `predicate`; returns its value."""
        seen = []

        def check():
            seen[:] = [self.get(name, prop)]
            return predicate(seen[0])

        wait_until(check, timeout, interval=0.25, message=f"{what} (last {name}.{prop} = {seen[:1]!r})")
        return seen[0]

    def running(self):
        return self.popen.poll() is None

    def kill(self):
        if self.running():
            self.popen.kill()
        self.popen.wait(timeout=DEFAULT_WAIT)


# ---------------------------------------------------------------------------------------
# Process status


def status_value(pid, key):
    """A value in kB (or a count) from /proc/PID/status, None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# ---------------------------------------------------------------------------------------
# The fake management server on the daemon's test URL


@pytest.fixture
def server():
    """The fake server as http://127.0.0.1:50051 reaches it: gRPC on 50051, REST on the URL
    without ":50051" (port 80); every route answers 200 "{}" until a test scripts it. Test
    files that need other answers define a fixture of this name of their own."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fake_server"))
    from fake_server import FakeServer

    with FakeServer(grpc_port=50051, http_port=80) as fake:
        fake.set_default({"status": 200, "body": "{}"})
        yield fake


@pytest.fixture
def watched(tmp_path):
    folder = tmp_path / "watched"
    folder.mkdir()
    return folder


def fill(directory):
    """Fills the file system of `directory` to the last byte with one file; returns its path."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as out:
        for size in (1 << 20, 4096, 1):
            while True:
                try:
                    out.write(b"\0" * size)
                except OSError:
                    break
    return filler
