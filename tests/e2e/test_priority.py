"""Job priorities through the daemon: with the one virtual writer held by a
job waiting for its medium, a later priority-9 job of an admin account is
served before an earlier job of an ordinary one, which is told its new
rank; a job that waits long enough goes before a later one of a priority
above its first one; and setPriority above the default is refused to a
non-admin."""

import time

from protocol_session import ProtocolSession
from test_burn import FAST, ONE_CD_WRITER, TREE, lines_until, new_session, session, sessions_lines, upload_tree
from test_client_daemon import add_account

PASSWORD = "a fine secret"
ERR_ABOVE_DEFAULT = "ERR priority above the default not permitted"
AGING_STEP = 60  # seconds of priorityAgingMinutes=1


def priority_daemon(burnerd_factory, **settings):
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER, start=False,
                        settings=dict({"anonymousUse": "off", "ejectOnReservation": "off", "waitForCD": 30,
                                       "adminAccounts": "alice"}, **settings))
    for name in ("alice", "bob", "carol"):
        add_account(d, name, PASSWORD)
    d.start()
    d.wait_for_log("writers = 1")
    return d


def logged_in(d, name):
    s = session(d)
    assert s.command("login %s %s" % (name, PASSWORD.replace(" ", "%20"))) == "OK LOGIN completed"
    new_session(s)
    upload_tree(s, TREE)
    return s


def holding_the_writer(d):
    """carol's job, reserved on the writer and waiting for a medium."""
    s = logged_in(d, "carol")
    s.send("burnSession")
    lines_until(s, lambda l: l == "HINT writer reserved")
    return s


def ranks(lines):
    return [l for l in lines if l.startswith("HINT rank")]


def cancel(s):
    s.send("cancel")
    lines = lines_until(s, lambda l: l.startswith("OK ") or l.startswith("ERR "))
    assert lines[-1] == "ERR reservation cancelled", lines[-5:]


def test_a_later_admin_job_of_priority_9_is_served_first(burnerd_factory):
    d = priority_daemon(burnerd_factory)
    holder = holding_the_writer(d)
    early = logged_in(d, "bob")
    # Every client is told of the command in the greeting.
    with ProtocolSession(d) as probe:
        greeting_hints = [l for l in probe.greeting() if l.startswith("HINT ")]
    assert "HINT setPriority" in greeting_hints
    assert greeting_hints[-1] == "HINT DnD, writerSelection"
    early.send("burnSession")
    early_lines = lines_until(early, lambda l: l.startswith("HINT rank"))
    assert ranks(early_lines) == ["HINT rank 1"]

    late = logged_in(d, "alice")
    assert late.command("setPriority 9") == "OK "
    late.send("burnSession")
    late_lines = lines_until(late, lambda l: l.startswith("HINT rank"))
    assert ranks(late_lines) == ["HINT rank 1"]
    # The earlier job was pushed back, and its client hears it.
    early_lines = lines_until(early, lambda l: l.startswith("HINT rank"), early_lines)
    assert ranks(early_lines) == ["HINT rank 1", "HINT rank 2"]

    # The running job is not interrupted: it keeps the writer until it ends.
    d.simdrive("insert", 0, "CD-R")
    lines = lines_until(holder, lambda l: l.startswith("OK ") or l.startswith("ERR "))
    assert lines[-1] == "OK cdrecord success", lines[-5:]
    # Then the admin's job gets the writer, burns, and only then bob's.
    late_lines = lines_until(late, lambda l: l == "HINT writer reserved", late_lines)
    d.simdrive("remove", 0)
    d.simdrive("insert", 0, "CD-R")
    late_lines = lines_until(late, lambda l: l.startswith("OK ") or l.startswith("ERR "), late_lines)
    assert late_lines[-1] == "OK cdrecord success", late_lines[-5:]
    early_lines = lines_until(early, lambda l: l == "HINT writer reserved", early_lines)
    assert ranks(early_lines) == ["HINT rank 1", "HINT rank 2", "HINT rank 1"]
    assert not any(l.startswith("ERR ") for l in early_lines), early_lines[-5:]
    cancel(early)
    assert len(sessions_lines(d)) == 2
    for s in (holder, early, late):
        s.close()


def test_a_job_waiting_long_enough_goes_before_a_later_higher_one(burnerd_factory):
    # One step a minute: the shortest aging the item can say.
    d = priority_daemon(burnerd_factory, priorityAgingMinutes=1)
    holder = holding_the_writer(d)
    early = logged_in(d, "bob")
    assert early.command("setPriority 0") == "OK "
    early.send("burnSession")
    early_lines = lines_until(early, lambda l: l.startswith("HINT rank"))
    # Bob's job waits for more than a minute and has risen to 1 when the
    # admin's job of priority 1 comes: that one goes behind it.
    time.sleep(AGING_STEP + 2)
    late = logged_in(d, "alice")
    assert late.command("setPriority 1") == "OK "
    late.send("burnSession")
    late_lines = lines_until(late, lambda l: l.startswith("HINT rank"))
    assert ranks(late_lines) == ["HINT rank 2"]
    cancel(holder)
    early_lines = lines_until(early, lambda l: l == "HINT writer reserved", early_lines)
    assert ranks(early_lines) == ["HINT rank 1"]
    late_lines = lines_until(late, lambda l: l.startswith("HINT rank"), late_lines)
    assert ranks(late_lines) == ["HINT rank 2", "HINT rank 1"]
    cancel(early)
    late_lines = lines_until(late, lambda l: l == "HINT writer reserved", late_lines)
    cancel(late)
    for s in (holder, early, late):
        assert s.command("noop") == "OK "
        s.close()


def test_only_admin_accounts_set_a_priority_above_the_default(burnerd_factory):
    d = priority_daemon(burnerd_factory, defaultPriority=3)
    bob, alice = logged_in(d, "bob"), logged_in(d, "alice")
    for line, reply in (("setPriority 3", "OK "), ("setPriority 0", "OK "), ("setPriority 4", ERR_ABOVE_DEFAULT),
                        ("setPriority 9", ERR_ABOVE_DEFAULT), ("setPriority 10", "ERR missing or invalid argument"),
                        ("setPriority high", "ERR missing or invalid argument")):
        assert bob.command(line) == reply, line
    for line, reply in (("setPriority 9", "OK "), ("setPriority 4", "OK "),
                        ("setPriority 10", "ERR missing or invalid argument")):
        assert alice.command(line) == reply, line
    # The refused command left the session as it was.
    assert bob.command("noop") == "OK "
    bob.close()
    alice.close()
