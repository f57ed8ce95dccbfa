"""Program entry: arguments are ignored, the worker count comes from ZELTO_WORKER_THREADS
(else the number of online processors), SIGINT ends the daemon with status 0, and closed
standard output and error do not keep it from running."""

import re
from pathlib import Path

import pytest

from conftest import online_processors, settled_thread_names, wait_until

WORKER = "zelto-worker"
START_WAIT = 15.0
STARTED = r"Agent started successfully\. All modules running\."
# The day file that the quiet configuration's agent log writes.
LOG_FILE = Path("/var/log/veldcrest-agent/agent.log")


def explicit_worker_count():
    """A worker count that differs from the processor count, so that the variable's
    effect cannot be mistaken for the default."""
    return 4 if online_processors() != 4 else 3


def settled_workers(pid):
    """The names of the threads of `pid` that are workers, read once every thread carries its
    own name: a thread that a worker has just started (a connection lane, a blocking thread)
    carries the worker's name until it names itself, and is not a worker."""
    names = wait_until(lambda: settled_thread_names(pid), timeout=START_WAIT,
                       message=f"every thread of {pid} named by itself")
    return [name for name in names if name == WORKER]


def assert_steady_workers(daemon, count):
    """The worker count is exactly `count` once the start-up is over (no late extra workers):
    the runtime makes its workers before the start-up's last line."""
    daemon.wait_for_line(STARTED, timeout=START_WAIT)
    workers = settled_workers(daemon.pid)
    assert len(workers) == count, f"threads now: {daemon.threads()}\n{daemon.output()}"


def test_runs_with_the_worker_count_from_the_environment_and_ends_on_sigint(config_file, daemon):
    count = explicit_worker_count()
    agent = daemon(env={"ZELTO_WORKER_THREADS": str(count)})
    agent.wait_for_threads(WORKER, count, timeout=START_WAIT)
    assert_steady_workers(agent, count)
    assert agent.interrupt() == 0, agent.output()


def test_without_the_variable_there_is_one_worker_per_online_processor(config_file, daemon):
    agent = daemon()
    agent.wait_for_threads(WORKER, online_processors(), timeout=START_WAIT)
    assert_steady_workers(agent, online_processors())
    assert agent.interrupt() == 0, agent.output()


@pytest.mark.parametrize("value", ["abc", "0", "-3", ""], ids=["letters", "zero", "negative", "empty"])
def test_a_worker_count_that_is_not_a_positive_integer_falls_back_to_the_processors(config_file, daemon, value):
    agent = daemon(env={"ZELTO_WORKER_THREADS": value})
    agent.wait_for_threads(WORKER, online_processors(), timeout=START_WAIT)
    assert_steady_workers(agent, online_processors())
    assert agent.interrupt() == 0, agent.output()


def test_arguments_are_ignored(config_file, daemon):
    count = explicit_worker_count()
    plain = daemon(env={"ZELTO_WORKER_THREADS": str(count)})
    plain.wait_for_threads(WORKER, count, timeout=START_WAIT)
    assert plain.interrupt() == 0, plain.output()

    with_args = daemon(args=["--anything", "extra", "-h", "--help", "--version", "-c", "/nonexistent.toml"],
                       env={"ZELTO_WORKER_THREADS": str(count)})
    with_args.wait_for_threads(WORKER, count, timeout=START_WAIT)
    assert_steady_workers(with_args, count)
    assert with_args.interrupt() == 0, with_args.output()

    # The same start: the configuration line on standard error names the same file, and
    # no usage text or complaint about the arguments appears.
    first_plain = plain.stderr().splitlines()[:1]
    first_with_args = with_args.stderr().splitlines()[:1]
    assert first_with_args == first_plain, with_args.output()
    for text in (with_args.stdout(), with_args.stderr()):
        assert "--anything" not in text
        assert "usage" not in text.lower()


def starts_in_day_files():
    """How many start-up ends the day files of the agent log hold (earlier runs' too)."""
    return sum(len(re.findall(STARTED, path.read_text(errors="replace")))
               for path in LOG_FILE.parent.glob(LOG_FILE.name + ".*"))


def test_runs_with_standard_output_and_error_closed(config_file, daemon):
    count = explicit_worker_count()
    before = starts_in_day_files()
    agent = daemon(env={"ZELTO_WORKER_THREADS": str(count)}, close_std=True)
    agent.wait_for_threads(WORKER, count, timeout=START_WAIT)
    # Writes to the closed outputs must not end it: each line goes to them before the day file,
    # so once the last start-up line is in the day file, the daemon has written to them.
    wait_until(lambda: not agent.running() or starts_in_day_files() > before, timeout=START_WAIT,
               message="the last start-up line in the day file")
    assert agent.running()
    assert agent.interrupt() == 0
