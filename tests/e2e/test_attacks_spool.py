"""Attacks on the spool and the accounts from another machine on the
network: sessions of one owner reached by another, anonymous uploads that
evict stored sessions, audio that grows past the limits, floods of empty
sessions, password guessing, and commands whose arguments would break a
session's data tree."""

import os

import pytest

from protocol_session import ProtocolSession
from test_protocol import brnuseradd, give_accounts_to_daemon


def files_below(top):
    found = []
    for base, _, names in os.walk(top):
        found += [os.path.relpath(os.path.join(base, n), top) for n in names]
    return sorted(found)


def data_tree(d, sid):
    return os.path.join(d.spool_dir, sid, "track001")


# Arguments that name the data tree itself or a directory in it, or a size
# that is negative or beyond a count: each is refused and the tree is whole.
BROKEN_ARGUMENTS = [
    ("putFile . 3 644 0", b"abc", "ERR cannot open file"),
    ("putFile ./ 3 644 0", b"abc", "ERR cannot open file"),
    ("putFile keep 3 644 0", b"abc", "ERR cannot open file"),
    ("putFileStart .", b"", "ERR cannot open file"),
    ("putFileStart keep/.", b"", "ERR cannot open file"),
    ("putDummy . 100 644 0 x", b"", "ERR cannot open file"),
    ("linkFile shared .", b"", "ERR cannot link file"),
    ("putDummy d -1 644 0 x", b"", "ERR error in command"),
    ("putDummy d -2147483648 644 0 x", b"", "ERR error in command"),
    ("putDummy d 4294967396 644 0 x", b"", "ERR error in command"),
    ("putDummy d 99999999999999999999 644 0 x", b"", "ERR error in command"),
]


def test_broken_arguments_leave_the_data_tree_whole(daemon):
    d = daemon
    os.makedirs(os.path.join(d.export_dir, "shared"))
    d.give_tree_to_service_user()
    with ProtocolSession(d) as s:
        assert s.greeting()[-1] == "OK connected"
        assert s.command("setProtocol 6") == "OK "
        assert s.command("user tester Tester") == "OK "
        assert s.command("newSession tree") == "OK "
        s.send_raw(b"putFile keep/inner.txt 5 644 0\nhello")
        assert s.reply() == "OK file stored"
        s.send_raw(b"putFile top.txt 3 644 0\nxyz")
        assert s.reply() == "OK file stored"
        sid = [n for n in os.listdir(d.spool_dir) if n.startswith(":")][0]
        before = files_below(data_tree(d, sid))
        assert before == ["keep/inner.txt", "top.txt"]
        for command, data, expected in BROKEN_ARGUMENTS:
            s.send_raw(command.encode() + b"\n" + data)
            assert s.reply() == expected, command
            assert files_below(data_tree(d, sid)) == before, command
        # A size that is right still works after them.
        assert s.command("putDummy d 100 644 0 x") == "OK dummy created"
        assert os.path.getsize(os.path.join(data_tree(d, sid), "d")) == 100
        assert s.command("quit") == "OK "
