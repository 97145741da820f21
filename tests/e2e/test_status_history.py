"""The history of real burn jobs: the sessions and CDinfos lines, the row on
the status page with the client's texts escaped, and the totals and rows read
back after a restart."""

import os
import re
import time

from test_burn import FAST, ONE_CD_WRITER, TREE, job_lines, new_session, session, upload_tree
from test_status import plain, section, status_page


def read_lines(d, name):
    path = os.path.join(d.log_dir, name)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [l for l in f.read().split("\n") if l]


def history_rows(d):
    rows = re.findall(r"<tr>(.*?)</tr>", section(plain(status_page(d)), "Last burn jobs"), re.S)[1:]
    return [re.findall(r"<td>(.*?)</td>", row, re.S) for row in rows]


def test_a_burn_is_recorded_and_survives_a_restart(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER,
                        settings={"askForProjectInfo": "on", "ejectOnReservation": "off", "ejectOnDone": "off"})
    d.wait_for_log("writers = 1")
    d.simdrive("insert", 0, "CD-R")
    s = session(d)
    assert s.command("user noID tester") == "OK "
    new_session(s)
    upload_tree(s, TREE)
    assert s.command("setProjectInfo Ann%20Smith <b>Bob</b> Holiday%0A2025 photos") == "OK "
    assert job_lines(s, "burnSession")[-1] == "OK cdrecord success"
    s.close()

    sessions = read_lines(d, "sessions")
    assert len(sessions) == 1, sessions
    fields = sessions[0].split(" ")
    fields = [f for f in fields if f]
    assert len(fields) == 12, sessions
    assert re.fullmatch(r"\d{8}", fields[0]) and re.fullmatch(r"\d\d:\d\d:\d\d", fields[1])
    assert fields[2].endswith("tester")
    kilobytes = int(fields[5]) // 1024
    assert int(fields[5]) % 1024 == 0 and kilobytes > 0
    assert fields[6:8] == ["S", "OK"]
    # The line feed a client decoded into its text cannot start a line.
    assert fields[8:] == ["Ann_Smith", "<b>Bob</b>", "Holiday_2025", "photos"]

    cdinfos = read_lines(d, "CDinfos")
    assert len(cdinfos) == 1 and cdinfos[0].split()[3:5] == ["unknown", "R"] and cdinfos[0].endswith(" OK")

    rows = history_rows(d)
    assert len(rows) == 1
    row = rows[0]
    assert row[0] == "1" and row[1] == fields[0] and row[2].strip() == fields[1]
    assert row[3] == "tester&#64;127.0.0.1"
    assert row[5] == "OK"
    assert row[7] == "&lt;b&gt;Bob&lt;/b&gt;"
    page = plain(status_page(d))
    assert re.search(r"<td>Sessions</td><td>1</td><td>1</td>", section(page, "Statistics")), page

    d.stop()
    d.start(wait=False)
    # The log of the first run already holds the readiness line: wait for
    # the port itself.
    end = time.monotonic() + 30
    while True:
        try:
            d.connect(timeout=2).close()
            break
        except OSError:
            assert time.monotonic() < end, "the restarted daemon does not answer"
            time.sleep(0.1)
    rows = history_rows(d)
    assert len(rows) == 1
    # Read back from the file: the account name, the texts with blanks again.
    assert rows[0][:2] == ["1", fields[0]] and rows[0][3] == fields[2]
    assert rows[0][6] == "Ann Smith" and rows[0][8] == "Holiday 2025"
    assert rows[0][4] == (f"{kilobytes} KB" if kilobytes <= 1024 else f"{kilobytes // 1024} MB")
    page = plain(status_page(d))
    assert re.search(r"<td>Sessions</td><td>0</td><td>1</td>", section(page, "Statistics")), page
