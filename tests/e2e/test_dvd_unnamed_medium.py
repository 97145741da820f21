"""A client that names no medium: the virtual drive tells the daemon what is
in it, so a blank DVD+R in a DVD writer is written with growisofs "-Z"
exactly as a real drive's media information would make it."""

from test_dvd import TREE, disc_file, dvd_daemon, growisofs_args, job_lines, session, upload_tree


def test_a_blank_dvd_is_found_without_a_medium_from_the_client(burnerd_factory):
    d = dvd_daemon(burnerd_factory)
    d.simdrive("insert", 0, "DVD+R")
    s = session(d)
    assert s.command("newSession") == "OK "
    assert s.command("setRockRidge") == "OK "
    upload_tree(s, TREE)
    lines = job_lines(s, "burnSession")
    assert lines[-1] == "OK cdrecord success", lines[-10:]
    assert "HINT growisofs started" in lines, lines
    runs = growisofs_args(d)
    assert len(runs) == 1 and runs[0][0] == "-Z" and "-M" not in runs[0], runs
    assert disc_file(d, 0, "/readme.txt") == TREE["readme.txt"]
