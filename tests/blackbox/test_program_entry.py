"""Program entry: arguments are ignored, the worker count comes from ZELTO_WORKER_THREADS
(else the number of online processors), SIGINT ends the daemon with status 0, and closed
standard output and error do not keep it from running."""

import time

import pytest

from conftest import online_processors, thread_table

WORKER = "zelto-worker"
START_WAIT = 15.0


def explicit_worker_count():
    """A worker count that differs from the processor count, so that the variable's
    effect cannot be mistaken for the default."""
    return 4 if online_processors() != 4 else 3


def threads_named(pid, name):
    """Thread ids of `pid` whose name is `name`."""
    return {tid for tid, thread in thread_table(pid).items() if thread == name}


def lasting_workers(pid):
    """Workers that keep their name across a pause: a thread that a worker has just started
    (a connection lane, a blocking thread) carries the worker's name until it names itself,
    and is not a worker. The pause is long enough for that on a loaded machine."""
    first = threads_named(pid, WORKER)
    time.sleep(0.25)
    return first & threads_named(pid, WORKER)


def assert_steady_workers(daemon, count, period=0.5):
    """The worker count stays exactly `count` for a while (no late extra workers)."""
    deadline = time.monotonic() + period
    while time.monotonic() < deadline:
        assert len(lasting_workers(daemon.pid)) == count, f"threads now: {daemon.threads()}\n{daemon.output()}"
        time.sleep(0.05)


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


def test_runs_with_standard_output_and_error_closed(config_file, daemon):
    count = explicit_worker_count()
    agent = daemon(env={"ZELTO_WORKER_THREADS": str(count)}, close_std=True)
    agent.wait_for_threads(WORKER, count, timeout=START_WAIT)
    # Give it time to log: writes to the closed outputs must not end it.
    time.sleep(1.0)
    assert agent.running()
    assert agent.interrupt() == 0
