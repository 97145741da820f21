"""discloom image: the image the server makes of an uploaded tree, saved by
the client, holds what genisoimage makes of the same tree."""

import subprocess

from test_burn import FAST, ODD_NAMES, discloom, iso_file


def tree_of(image):
    """Rock Ridge path -> contents of every file (not directory) in the image."""
    listing = subprocess.run(["isoinfo", "-R", "-l", "-i", image], capture_output=True,
                             timeout=60).stdout.decode("utf-8", "replace")
    files, directory = {}, "/"
    for line in listing.splitlines():
        if line.startswith("Directory listing of "):
            directory = line[len("Directory listing of "):]
        elif "] " in line and not line.startswith("d"):
            path = directory + line.split("] ", 1)[1].strip()
            files[path] = iso_file(image, path)
    return files


def test_discloom_image_matches_genisoimage(burnerd_factory, tmp_path):
    d = burnerd_factory(env=FAST)
    src = tmp_path / "tree"
    (src / "sub" / "deeper").mkdir(parents=True)
    for i, name in enumerate(ODD_NAMES):
        (src / name).write_bytes(b"file %d\n" % i)
    (src / "sub" / "big.bin").write_bytes(bytes(range(256)) * 4000)
    (src / "sub" / "deeper" / "empty.txt").write_bytes(b"")
    out = tmp_path / "out.iso"
    r = discloom(d, "image", "--volume-id", "DISCLOOMTEST", str(out), str(src))
    assert r.returncode == 0, r.stdout + r.stderr
    assert out.stat().st_size % 2048 == 0

    reference = tmp_path / "reference.iso"
    subprocess.run(["genisoimage", "-quiet", "-J", "-R", "-input-charset", "utf-8", "-V", "DISCLOOMTEST",
                    "-graft-points", "-o", str(reference), f"/tree/={src}"], check=True, timeout=120)
    got, want = tree_of(str(out)), tree_of(str(reference))
    assert got == want
    assert "/tree/café déjà vu.txt" in got

    pvd = subprocess.run(["isoinfo", "-d", "-i", str(out)], capture_output=True, text=True, timeout=60).stdout
    assert "Volume id: DISCLOOMTEST" in pvd
    assert "Joliet" in pvd and "Rock Ridge" in pvd
