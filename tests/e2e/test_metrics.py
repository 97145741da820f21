"""/metrics in the Prometheus text format, read by Debian's
python3-prometheus-client parser: the writers' states and queues follow a
running burn and a waiting one, the spool's use follows an upload, and only
the addresses of metricsAddresses (loopback by default) are answered."""

import socket
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from test_burn import FAST, WAIT_LIMIT, session, new_session, upload

TWO_CD_WRITERS = [("create", "--kind", "cd"), ("create", "--kind", "cd")]


def metrics(d, address="127.0.0.1", source=None):
    with socket.create_connection((address, d.port), timeout=20,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    return status, head.decode("latin-1"), body.decode()


def samples(d):
    status, head, body = metrics(d)
    assert status == 200, body
    assert "Content-Type: text/plain; version=0.0.4" in head
    found = {}
    for fam in text_string_to_metric_families(body):
        for s in fam.samples:
            found[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return found


def value(found, metric, **labels):
    return found[(metric, tuple(sorted(labels.items())))]


def writer_states(found, number):
    return {dict(k[1])["state"]: v for k, v in found.items()
            if k[0] == "burnerd_writer_state" and dict(k[1])["writer"] == str(number)}


def local_non_loopback_address():
    """An address of this machine other than loopback, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))   # no packet is sent for a UDP connect
            address = s.getsockname()[0]
    except OSError:
        return None
    return None if address.startswith("127.") else address


def test_figures_follow_the_writers_and_the_spool(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=TWO_CD_WRITERS,
                        settings={"ejectOnReservation": "off", "maxOpenSessions": 5})
    d.wait_for_log("writers = 2")
    d.simdrive("insert", 0, "CD-R")
    found = samples(d)
    (version,) = [dict(k[1])["version"] for k in found if k[0] == "burnerd_build_info"]
    assert version
    assert value(found, "burnerd_uptime_seconds") > 0
    assert value(found, "burnerd_connections") >= 1
    for number in (1, 2):
        states = writer_states(found, number)
        assert set(states) == {"free", "reserved", "blanking", "creating image", "writing",
                               "fixating", "verifying", "reading"}
        assert states["free"] == 1 and sum(states.values()) == 1
    used_before = value(found, "burnerd_spool_used_bytes")
    limit = value(found, "burnerd_spool_limit_bytes")
    assert limit > 0
    assert value(found, "burnerd_session_queue_length") == 0

    d.simdrive("fault", 0, "slowfix", "--param", "3000")
    first = session(d)
    second = session(d)
    try:
        new_session(first)
        data = b"x" * 300000
        assert upload(first, f"putFile f.bin {len(data)} 644 1000000", data) == ["OK file stored"]
        found = samples(d)
        assert value(found, "burnerd_spool_used_bytes") >= used_before + len(data)
        assert value(found, "burnerd_connections") >= 3
        first.send("setWriter " + label_of(found, 1))
        assert first.reply_lines() == ["OK "]
        first.send("burnSession")
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            found = samples(d)
            if writer_states(found, 1)["fixating"] == 1:
                break
            time.sleep(0.2)
        assert writer_states(found, 1)["fixating"] == 1
        assert writer_states(found, 2)["free"] == 1
        assert 0 <= value(found, "burnerd_writer_percent_done", writer="1", name=name_of(found, 1)) <= 100
        queued = value(found, "burnerd_writer_queue_length", writer="1", name=name_of(found, 1))
        # A second job for the busy writer waits in its queue.
        new_session(second)
        assert upload(second, "putFile g.txt 2 644 1000000", b"hi") == ["OK file stored"]
        second.send("setWriter " + label_of(found, 1))
        assert second.reply_lines() == ["OK "]
        second.send("burnSession")
        while time.monotonic() < deadline:
            found = samples(d)
            if value(found, "burnerd_writer_queue_length", writer="1", name=name_of(found, 1)) == queued + 1:
                break
            time.sleep(0.2)
        assert value(found, "burnerd_writer_queue_length", writer="1", name=name_of(found, 1)) == queued + 1
        assert value(found, "burnerd_writer_queue_length", writer="2", name=name_of(found, 2)) == 0
    finally:
        second.close()
        first.close()


def name_of(found, number):
    """The label of writer `number` as the writer queues name it."""
    for k in found:
        labels = dict(k[1])
        if k[0] == "burnerd_writer_state" and labels["writer"] == str(number):
            return labels["name"]
    raise AssertionError(number)


def label_of(found, number):
    """The argument of setWriter for writer `number`: its number and name, cut to 27."""
    return f"{number} {name_of(found, number)}"[:27].replace(" ", "%20")


def test_only_allowed_addresses_are_answered(burnerd_factory):
    d = burnerd_factory()
    other = local_non_loopback_address()
    if other:
        status, _, body = metrics(d, other)
        assert status == 403 and "burnerd_" not in body
    assert metrics(d)[0] == 200
    d2 = burnerd_factory(settings={"metricsAddresses": "10.1.2.3, 127.0.0.2"})
    status, _, body = metrics(d2)
    assert status == 403 and "burnerd_" not in body
    d2.wait_for_log("metrics refused to 127.0.0.1")
    # From 127.0.0.2 the peer is an address of the list.
    status, _, body = metrics(d2, source="127.0.0.2")
    assert status == 200 and "burnerd_build_info" in body
