"""Accounts over the command protocol: newAccount with its mail, and logins
checked by PAM through BrnrootGate against a real local account."""

import os
import pwd
import stat
import subprocess

import pytest

from conftest import BUILD
from protocol_session import ProtocolSession
from test_protocol import assert_no_secret_in_tree

GATE = os.path.join(BUILD, "companions", "rootgate", "BrnrootGate")
IS_ROOT = os.geteuid() == 0

MAIL_STAND_IN = """#!/bin/sh
# Stands in for the system's mail program: records its arguments and input.
d=$(dirname "$0")
for a in "$@"; do printf '%s\\n' "$a"; done > "$d/args"
cat > "$d/input"
[ -e "$d/fail" ] && exit 1
exit 0
"""


def daemon_with_mail(burnerd_factory, fail=False):
    d = burnerd_factory(start=False)
    mail_dir = os.path.join(d.root, "mailbin")
    os.makedirs(mail_dir)
    path = os.path.join(mail_dir, "mail")
    with open(path, "w") as f:
        f.write(MAIL_STAND_IN)
    os.chmod(path, 0o755)
    if fail:
        open(os.path.join(mail_dir, "fail"), "w").close()
    d.env["PATH"] = mail_dir + ":" + d.env.get("PATH", "/usr/bin:/bin")
    d.start()
    return d, mail_dir


def test_new_account_mails_its_password(burnerd_factory):
    d, mail_dir = daemon_with_mail(burnerd_factory)
    with ProtocolSession(d) as s:
        s.greeting()
        assert s.command("setProtocol 4") == "OK "
        assert s.command("newAccount vlog v@example.invalid") == "ERR reserved user name"
        assert s.command("newAccount my.vlog v@example.invalid") == "ERR reserved user name"
        assert s.command("newAccount a-b v@example.invalid") == "ERR invalid user name"
        assert s.command("newAccount myvlog myvlog@example.invalid") == "OK added"
        with open(os.path.join(mail_dir, "args")) as f:
            assert f.read() == "-s\nDiscweaver Account\nmyvlog@example.invalid\n"
        with open(os.path.join(mail_dir, "input")) as f:
            text = f.read()
        assert text.startswith("User: myvlog, Password: ") and text.endswith("\n")
        password = text[len("User: myvlog, Password: "):-1]
        assert len(password) == 8 and password.isalpha() and password.isupper()
        assert s.command("login myvlog " + password) == "OK LOGIN completed"
        assert s.command("quit") == "OK "
    accounts = d.read(os.path.join(d.config_dir, "accounts"))
    assert "myvlog:" in accounts and ":myvlog@example.invalid" in accounts
    os.unlink(os.path.join(mail_dir, "input"))
    assert_no_secret_in_tree(d, [password])


def test_failed_mail_leaves_no_account(burnerd_factory):
    d, mail_dir = daemon_with_mail(burnerd_factory, fail=True)
    with ProtocolSession(d) as s:
        s.greeting()
        assert s.command("newAccount lost lost@example.invalid") == \
            "ERR Sending an eMail to lost@example.invalid failed."
        assert s.command("setProtocol 4") == "OK "
        assert s.command("login lost AAAAAAAA") == "ERR Unknown user."
        assert s.command("quit") == "OK "
    accounts_file = os.path.join(d.config_dir, "accounts")
    if os.path.exists(accounts_file):
        assert "lost" not in d.read(accounts_file)


@pytest.fixture
def local_account():
    """A real local account with a known password (root only)."""
    if not IS_ROOT:
        pytest.skip("needs root: creates a local account")
    name, password = "brnprotopam", "Pam-Checked-Secret-42"
    subprocess.run(["userdel", name], capture_output=True)
    subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", name], check=True, capture_output=True)
    try:
        subprocess.run(["chpasswd"], input=f"{name}:{password}\n".encode(), check=True, capture_output=True)
        yield name, password
    finally:
        subprocess.run(["userdel", name], capture_output=True)


def test_pam_login_against_a_local_account(burnerd_factory, local_account):
    if not os.path.exists(GATE):
        pytest.skip("BrnrootGate not built at " + GATE)
    name, password = local_account
    # BrnrootGate serves root and its service account; the daemon runs as
    # root here so that the gate accepts it without a set-user-id copy.
    d = burnerd_factory(settings={"PAM": "on", "rootGatePath": GATE}, run_as=("root", "root"))
    with ProtocolSession(d) as s:
        greeting = s.greeting()
        assert "HINT managedAccounts" in greeting
        assert s.command("setProtocol 4") == "OK "
        assert s.command(f"login {name} wrong-password") == "ERR Could not authenticate with PAM"
        assert s.command(f"login brnproto-nosuch {password}") == "ERR Could not authenticate with PAM"
        # A line break inside the name would shift what the helper reads.
        assert s.command(f"login {name}%0Ainjected x") == "ERR Could not authenticate with PAM"
        assert s.command(f"login {name} {password}") == "OK LOGIN completed"
        assert s.command("quit") == "OK "
    assert_no_secret_in_tree(d, [password])
