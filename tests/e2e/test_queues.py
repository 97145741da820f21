"""The writer queues through the daemon: a waiting client is shown the state
of every detected writer once a second and its rank only when it improves;
burn requests that no writer can serve are refused with the writer named,
and the connection goes on."""

import re

from protocol_session import ProtocolSession

ROUNDS = 3


def session(d):
    s = ProtocolSession(d)
    assert s.greeting()[-1] == "OK connected"
    assert s.command("setProtocol 6") == "OK "
    return s


def upload(s, command, data):
    s.send_raw(command.encode("latin-1") + b"\n" + data)
    return s.reply_lines()


def test_a_waiting_client_sees_every_writer_and_its_rank_once(burnerd_factory):
    d = burnerd_factory(settings={"maxOpenSessions": 1})
    d.wait_for_log("writers = 2")
    with session(d) as first, session(d) as second:
        assert first.command("newSession") == "OK "
        second.send("newSession")
        lines = []
        while sum(1 for l in lines if l.startswith("199 2 ")) < ROUNDS:
            line = second.line()
            assert line is not None, lines
            lines.append(line)
        assert lines[0] == "HINT rank 1"
        assert [l for l in lines if l.startswith("HINT rank")] == ["HINT rank 1"]
        status = [l for l in lines if l.startswith("199 ")]
        assert len(status) == 2 * ROUNDS, lines
        for i, line in enumerate(status):
            assert re.fullmatch(r"199 %d \S.* free" % (i % 2 + 1), line), line
        second.send("cancel")
        assert second.reply_lines()[-1] == "ERR Waiting for session cancelled."
        assert second.command("noop") == "OK "


def test_burn_requests_no_writer_can_serve_are_refused(burnerd_factory):
    d = burnerd_factory()
    d.wait_for_log("writers = 2")
    with session(d) as s:
        assert s.command("newSession") == "OK "
        assert s.command("burnSession") == "ERR empty session"
        assert upload(s, "putFile f 3 644 0", b"abc") == ["OK file stored"]
        assert s.command("setWriter 9%20Nowhere") == "OK "
        assert s.command("burnSession") == 'ERR Writer "9 Nowhere" not available!'
        # A label matches only as a whole: the number alone names no writer.
        assert s.command("setWriter 1") == "OK "
        assert s.command("burnSession") == 'ERR Writer "1" not available!'
        # Nothing was left waiting: the connection and its session go on.
        assert s.command("noop") == "OK "
        assert upload(s, "putFile g 1 644 0", b"z") == ["OK file stored"]
