"""The daemon in simulation mode finds the virtual drives the way it finds real
ones: through cdrecord-dummy -scanbus, -inq and -prcap."""

import re


def test_writer_detection_finds_the_virtual_drives(burnerd_factory):
    d = burnerd_factory(settings={"cdrdao": "on"},
                        drives=[["create"], ["create", "--kind", "cd"], ["create", "--kind", "rom"]])
    log = d.wait_for_log("writers = 3")
    for address, device in (("0,0,0", "/dev/scd0"), ("0,1,0", "/dev/scd1"), ("0,2,0", "/dev/scd2")):
        assert f"writer = [{address}], writerRawDevice = [{device}]" in log
    assert "Cannot autodetect a writer." not in log
    assert not re.search(r"-prcap\" failed|Error running cdrecord", log)
