"""Who can read the local API token, and a token path that is not a regular file. A daemon
run as root on a machine with a group "zelto" keeps its token readable by that group (0750
directory, 0640 file, group zelto), so a dashboard run by a member shows the daemon's status
and one run by anyone else shows why it cannot; without the group the token stays owner-only.
A FIFO planted at the token path does not hang the start-up: it is passed over like any file
that cannot be read."""

import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import Dashboard, dashboard_driver, dashboard_environment, remove

TOKEN_DIR = Path("/var/run/zelto")
TOKEN_FILE = TOKEN_DIR / "token"
STARTED = "Agent started successfully. All modules running."
GROUP = "zelto"
MEMBER = "ztokmember"
OUTSIDER = "ztokoutsider"
HOMES = Path("/tmp/zelto-token-homes")
START_WAIT = 30.0


@pytest.fixture(autouse=True)
def clean_token():
    remove(TOKEN_DIR)
    yield
    remove(TOKEN_DIR)


@pytest.fixture
def zelto_group():
    """The group "zelto" on this (sandboxed) machine for the length of a test."""
    subprocess.run(["/usr/sbin/groupdel", GROUP], capture_output=True)
    subprocess.run(["/usr/sbin/groupadd", GROUP], check=True)
    yield grp.getgrnam(GROUP).gr_gid
    subprocess.run(["/usr/sbin/groupdel", GROUP], capture_output=True)


def started(daemon):
    agent = daemon()
    agent.wait_for_line(re.escape(STARTED) + "$", timeout=START_WAIT)
    return agent


def owner_group_mode(path):
    st = os.stat(path)
    return st.st_gid, stat.S_IMODE(st.st_mode)


def test_a_fifo_at_the_token_path_is_passed_over(config_file, daemon):
    TOKEN_DIR.mkdir(mode=0o700)
    os.mkfifo(TOKEN_FILE, 0o644)
    agent = started(daemon)
    agent.wait_for_line(r"WARN zelto_agent: Failed to read existing token: not a regular file$")
    agent.wait_for_line(r"INFO zelto_agent: Created new IPC token at /var/run/zelto/token$")
    assert stat.S_ISREG(os.lstat(TOKEN_FILE).st_mode)
    assert re.fullmatch(r"token-[0-9a-f]{32}", TOKEN_FILE.read_text())


@pytest.mark.parametrize("with_group", [True, False], ids=["with-group-zelto", "without-group-zelto"])
def test_a_root_daemons_token_modes(config_file, daemon, request, with_group):
    gid = request.getfixturevalue("zelto_group") if with_group else 0
    started(daemon).interrupt()
    if with_group:
        assert owner_group_mode(TOKEN_DIR) == (gid, 0o750)
        assert owner_group_mode(TOKEN_FILE) == (gid, 0o640)
    else:
        assert owner_group_mode(TOKEN_DIR) == (0, 0o700)
        assert owner_group_mode(TOKEN_FILE) == (0, 0o600)

    # A reused file whose mode is wider than the rule is set back to it.
    TOKEN_FILE.chmod(0o666)
    token = TOKEN_FILE.read_text()
    started(daemon).interrupt()
    assert TOKEN_FILE.read_text() == token
    assert owner_group_mode(TOKEN_FILE) == ((gid, 0o640) if with_group else (0, 0o600))


@pytest.fixture
def accounts(zelto_group):
    """Two users: one in the group zelto, one not."""
    remove(HOMES)
    HOMES.mkdir(mode=0o755)
    made = {}
    for name in (MEMBER, OUTSIDER):
        subprocess.run(["/usr/sbin/userdel", name], capture_output=True)
        home = HOMES / name
        subprocess.run(["/usr/sbin/useradd", "-M", "-d", str(home), "-s", "/bin/sh", name], check=True)
        account = pwd.getpwnam(name)
        home.mkdir(mode=0o700)
        os.chown(home, account.pw_uid, account.pw_gid)
        made[name] = account
    yield made
    for name in made:
        subprocess.run(["/usr/sbin/userdel", name], capture_output=True)
    remove(HOMES)


def test_a_member_of_zelto_sees_the_root_daemon_and_others_see_why_not(config_file, daemon, accounts, zelto_group,
                                                                        build_dir, tmp_path):
    # The daemon answers on its local API; its quiet configuration keeps the rest still.
    driver = dashboard_driver(build_dir)
    started(daemon)
    program = HOMES / "ZeltoAgent"
    shutil.copy2(driver, program)
    program.chmod(0o755)
    views = {}
    try:
        for name, groups in ((MEMBER, [zelto_group]), (OUTSIDER, [])):
            account = accounts[name]
            views[name] = Dashboard.start(program, account, dashboard_environment(HOMES / name, name),
                                          tmp_path / f"{name}.stderr", groups=groups)
        member, outsider = views[MEMBER], views[OUTSIDER]
        member.wait_for("statusBadge", "value", lambda v: v not in ("OFFLINE", None), "the member's status")
        assert not member.get("offlineReason", "visible")
        outsider.wait_for("offlineReason", "text",
                          lambda t: t == "Cannot read /var/run/zelto/token: Permission denied", "the reason")
        assert outsider.get("statusBadge", "value") == "OFFLINE"
        assert outsider.get("offlineReason", "visible")
    finally:
        for view in views.values():
            view.kill()
