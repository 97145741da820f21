"""The command protocol over a plain connection: greeting and admission,
replies of the command table, silent commands, the connection limit, and
login against the accounts file."""

import os
import subprocess

import pytest

from conftest import BUILD
from protocol_session import ProtocolSession

TOOL_TIMEOUT = 60


def brnuseradd(d, user, password):
    tool = os.path.join(BUILD, "src", "Brnuseradd")
    return subprocess.run([tool, user], input=(password + "\n").encode(), env=d.env,
                          capture_output=True, timeout=TOOL_TIMEOUT)


def give_accounts_to_daemon(d):
    """The daemon reads and rewrites the accounts file as its service user;
    an administrator running the tool as root hands the file over."""
    if os.geteuid() == 0 and d.user:
        import grp
        import pwd
        os.chown(os.path.join(d.config_dir, "accounts"), pwd.getpwnam(d.user).pw_uid,
                 grp.getgrnam(d.group).gr_gid)


def test_scripted_session(daemon):
    with ProtocolSession(daemon) as s:
        greeting = s.greeting()
        assert greeting[0] == "INFO Burnerd Pro 2.7.3"
        assert greeting[-1] == "OK connected"
        hints = [l for l in greeting if l.startswith("HINT ")]
        assert "HINT anonymousUse" in hints
        assert "HINT maxMBTransferPerProject 800" in hints
        assert any(h.startswith("HINT maxSpeed ") for h in hints)
        assert hints[-1] == "HINT DnD, writerSelection"
        # The greeting file the daemon wrote at its first start follows the hints.
        assert "INFO Welcome to Burnerd." in greeting
        assert greeting.index("HINT DnD, writerSelection") < greeting.index("INFO Welcome to Burnerd.")

        script = [
            ("setProtocol 6", "OK "),
            ("system Linux 6.1", "OK "),
            ("user 1001 Tester", "OK "),
            ("noop", "OK "),
            ("setSpeed 99", "OK "),
            ("setCopies 0", "ERR missing or invalid argument"),
            ("setCopies 2", "OK "),
            ("setVolumeID My%20Disc", "OK "),
            # The DVD writer lists DVD+R DL among its profiles; neither drive
            # writes BD.
            ("setMedium DVD+R%20DL", "OK "),
            ("setMedium BD-R%20DL", "ERR No BD-R_DL writer available!"),
            ("setMedium CD-R", "OK "),
            ("setProtocol", "ERR invalid"),
            ("setAcceptKey", "ERR setAcceptKey <key>"),
            ("getSessionInfo", "ERR in command getSessionInfo"),
            ("frobnicate now", "ERR unknown command"),
            ("w1 noop", "ERR unknown command"),
            ("login someone", "ERR error in command"),
            ("resetOptions", "OK "),
        ]
        for line, expected in script:
            assert s.command(line) == expected, line
        # Silent commands: the next reply belongs to the noop after them.
        for silent in ("cancel", "W1 noop", "vm", "setAcceptEmptyCD", "setAcceptMedium"):
            s.send(silent)
            assert s.command("noop") == "OK ", silent
        assert s.command("quit") == "OK "
        assert s.at_end()
    log = daemon.log_text()
    assert "connection terminated by client" in log
    assert "Server::~Server terminated " in log
    connects = daemon.read(os.path.join(daemon.log_dir, "connects"))
    assert "Linux-1001-Tester" in connects


def test_tab_in_a_line_ends_the_session(daemon):
    with ProtocolSession(daemon) as s:
        s.greeting()
        assert s.command("noop\there") == "ERR command contains control-characters"
        assert s.at_end()
    # The daemon goes on serving.
    with ProtocolSession(daemon) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("quit") == "OK "


def test_anonymous_use_off(burnerd_factory):
    d = burnerd_factory(settings={"anonymousUse": "off"})
    with ProtocolSession(d) as s:
        greeting = s.greeting()
        assert "HINT anonymousUse" not in greeting
        assert s.command("noop") == "ERR Anonymous use is not permitted."
        assert s.command("setProtocol 4") == "OK "
        assert s.command("quit") == "ERR Anonymous use is not permitted."


def test_connection_limit(burnerd_factory):
    d = burnerd_factory(settings={"maxOpenConnections": 5})
    admitted = []
    try:
        for _ in range(5):
            s = ProtocolSession(d)
            admitted.append(s)
            assert s.greeting()[-1] == "OK connected"
        with ProtocolSession(d) as sixth:
            greeting = sixth.greeting()
            assert greeting[-1] == "ERR 5 users (the maximum) are already connected"
            assert sixth.at_end()
        # A place that frees up while a client waits lets it in.
        with ProtocolSession(d) as seventh:
            assert admitted[0].command("quit") == "OK "
            admitted.pop(0).close()
            assert seventh.greeting()[-1] == "OK connected"
            assert seventh.command("quit") == "OK "
    finally:
        for s in admitted:
            s.close()


def test_login_against_the_accounts_file(daemon):
    r = brnuseradd(daemon, "carla", "Tr0ub4dor&3")
    assert r.returncode == 0, r.stdout + r.stderr
    accounts = daemon.read(os.path.join(daemon.config_dir, "accounts"))
    assert accounts.startswith("carla:$")
    assert "Tr0ub4dor" not in accounts
    give_accounts_to_daemon(daemon)
    with ProtocolSession(daemon) as s:
        s.greeting()
        assert s.command("setProtocol 4") == "OK "
        assert s.command("login nobody-here x") == "ERR Unknown user."
        assert s.command("login carla Tr0ub4dor") == "ERR Invalid password."
        assert s.command("login carla Tr0ub4dor%263") == "OK LOGIN completed"
        assert s.command("changePassword Correct%20Horse%20Battery%20Staple") == "OK "
        assert s.command("quit") == "OK "
    with ProtocolSession(daemon) as s:
        s.greeting()
        assert s.command("setProtocol 4") == "OK "
        assert s.command("login carla Tr0ub4dor%263") == "ERR Invalid password."
        assert s.command("LOGIN carla Correct%20Horse%20Battery%20Staple") == "OK LOGIN completed"
        assert s.command("quit") == "OK "
    log = daemon.log_text()
    assert "login carla xxxx" in log
    assert "LOGIN carla xxxx" in log
    assert "changePassword xxxx" in log
    assert_no_secret_in_tree(daemon, ["Tr0ub4dor", "Correct%20Horse", "Correct Horse", "Battery"])


def test_brnpasswd_changes_what_logs_in(daemon):
    assert brnuseradd(daemon, "pete", "first-Pass1").returncode == 0
    tool = os.path.join(BUILD, "src", "Brnpasswd")
    r = subprocess.run([tool, "pete"], input=b"second-Pass2\n", env=daemon.env,
                       capture_output=True, timeout=TOOL_TIMEOUT)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith(b"Enter new password for pete: ")
    r = subprocess.run([tool, "nobody-known"], input=b"x\n", env=daemon.env,
                       capture_output=True, timeout=TOOL_TIMEOUT)
    assert r.returncode == 1
    give_accounts_to_daemon(daemon)
    with ProtocolSession(daemon) as s:
        s.greeting()
        assert s.command("setProtocol 3") == "OK "
        assert s.command("login pete first-Pass1") == "ERR Invalid password."
        assert s.command("login pete second-Pass2") == "OK LOGIN completed"
        assert s.command("quit") == "OK "
    assert_no_secret_in_tree(daemon, ["first-Pass1", "second-Pass2"])


def test_login_with_old_protocols_is_not_checked(daemon):
    with ProtocolSession(daemon) as s:
        s.greeting()
        assert s.command("login anyone anything") == "OK LOGIN completed"
        assert s.command("changePassword new") == "ERR Not logged in."
        assert s.command("quit") == "OK "


def assert_no_secret_in_tree(d, secrets):
    """No file of the daemon's tree (logs, history, saved lines) and not the
    daemon's output holds any of the secrets."""
    texts = {"daemon output": d.output_text()}
    for dirpath, _, files in os.walk(d.root):
        for name in files:
            path = os.path.join(dirpath, name)
            try:
                with open(path, "rb") as f:
                    texts[path] = f.read().decode("latin-1")
            except OSError:
                continue
    for where, text in texts.items():
        for secret in secrets:
            assert secret not in text, (secret, where)
