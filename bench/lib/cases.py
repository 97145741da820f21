"""The measurements. Each case runs the daemon's way and its reference in the
same run and returns table rows; the ratio is daemon / reference for rates
(higher is better)."""

import fcntl
import multiprocessing as mp
import hashlib
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import scratch
import wire

MIB = 1 << 20
WAIT_LIMIT = 180.0


class Row:
    def __init__(self, group, name, measured, reference, ratio=None, target=None, ok=None, note=""):
        self.group, self.name = group, name
        self.measured, self.reference = measured, reference
        self.ratio, self.target, self.ok, self.note = ratio, target, ok, note


def rate_row(group, name, daemon_rate, raw_rate, target, note=""):
    ratio = daemon_rate / raw_rate if raw_rate > 0 else 0.0
    ok = None if target is None else ratio >= target
    return Row(group, name, f"{daemon_rate:.1f} MiB/s", f"{raw_rate:.1f} MiB/s", ratio,
               None if target is None else f">= {target}", ok, note)


class Sizes:
    def __init__(self, quick):
        self.quick = quick
        if quick:
            self.big = (16, 8 * MIB)
            self.small = (2048, 64 * 1024)
            self.parallel_total, self.parallel_file = 256 * MIB, 4 * MIB
            self.audio_seconds = 60
            self.image_mb = 100
            self.http_seconds = 3
            self.stored_upload = (8, 4 * MIB)
        else:
            self.big = (16, 64 * MIB)
            self.small = (16384, 64 * 1024)
            self.parallel_total, self.parallel_file = 1024 * MIB, 16 * MIB
            self.audio_seconds = 600
            self.image_mb = 700
            self.http_seconds = 10
            self.stored_upload = (16, 16 * MIB)


# ------------------------------------------------------------------ uploads

def _upload_worker(kind, port, count, size, barrier, results):
    payload = os.urandom(size)
    try:
        peer = wire.Burnerd(port) if kind == "daemon" else wire.RawClient(port)
        if kind == "daemon":
            peer.command("newSession bench")
        barrier.wait(timeout=WAIT_LIMIT)
        start = time.monotonic()
        for i in range(count):
            peer.put_file(f"f{i:06d}", payload)
        end = time.monotonic()
        peer.quit()
        results.put((start, end, count * size, None))
    except Exception as e:  # reported in the table, never a hang
        results.put((0.0, 0.0, 0, f"{type(e).__name__}: {e}"))


def parallel_upload(kind, port, clients, count, size, sampler=None):
    """Aggregate MiB/s of `clients` connections each storing `count` files of
    `size` bytes; the clock runs from the common start to the last end."""
    ctx = mp.get_context("fork")
    barrier = ctx.Barrier(clients + 1)
    results = ctx.Queue()
    procs = [ctx.Process(target=_upload_worker, args=(kind, port, count, size, barrier, results))
             for _ in range(clients)]
    for p in procs:
        p.start()
    try:
        barrier.wait(timeout=WAIT_LIMIT)
    except threading.BrokenBarrierError:
        pass
    if sampler:
        sampler.start()
    got = [results.get(timeout=WAIT_LIMIT + count * 30) for _ in procs]
    if sampler:
        sampler.stop()
    for p in procs:
        p.join(timeout=30)
        if p.is_alive():
            p.kill()
    errors = [g[3] for g in got if g[3]]
    if errors:
        raise RuntimeError(f"{kind} upload failed: {errors[0]}")
    start = min(g[0] for g in got)
    end = max(g[1] for g in got)
    total = sum(g[2] for g in got)
    return total / MIB / max(end - start, 1e-9)


class RawSink:
    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.port = scratch.load_fixture(os.environ["BURNERD_BUILD"]).free_port()
        self.proc = subprocess.Popen(["/usr/bin/python3", wire.__file__, str(self.port), directory],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if self.proc.stdout.readline().strip() != b"ready":
            raise RuntimeError("raw sink did not start")

    def clear(self):
        for name in os.listdir(self.directory):
            shutil.rmtree(os.path.join(self.directory, name), ignore_errors=True)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        shutil.rmtree(self.directory, ignore_errors=True)


def wait_spool_empty(d, limit=WAIT_LIMIT):
    """Anonymous sessions go with their connection; wait until they are gone
    so the next run starts on the same disk state."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        left = [n for n in os.listdir(d.spool_dir) if n.startswith(":")]
        if not left:
            return
        time.sleep(0.1)
    raise RuntimeError(f"anonymous sessions not removed: {left[:3]}")


def both_rates(d, sink, clients, count, size, sampler=None):
    raw = parallel_upload("raw", sink.port, clients, count, size)
    sink.clear()
    mine = parallel_upload("daemon", d.port, clients, count, size, sampler)
    wait_spool_empty(d)
    return mine, raw


class RssSampler:
    """Highest resident size of a process while it runs (every 20 ms)."""

    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        deadline = time.monotonic() + 3600
        while not self.done.is_set() and time.monotonic() < deadline:
            self.peak = max(self.peak, scratch.rss_kib(self.pid))
            self.done.wait(0.02)

    def start(self):
        self.thread.start()

    def stop(self):
        self.done.set()
        self.thread.join(timeout=5)


def upload_cases(d, sink, sz, rows):
    n, size = sz.big
    mine, raw = both_rates(d, sink, 1, n, size)
    rows.append(rate_row("upload", f"{n} x {size // MIB} MiB, one client", mine, raw, 0.9))
    n, size = sz.small
    mine, raw = both_rates(d, sink, 1, n, size)
    rows.append(rate_row("upload", f"{n} x {size // 1024} KiB, one client", mine, raw, 0.5))


def memory_and_parallel_cases(d, sink, sz, rows):
    pid = d.proc.pid
    idle = scratch.rss_kib(pid)
    rows.append(Row("memory", "daemon idle", f"{idle / 1024:.1f} MiB", "-"))
    peers = []
    try:
        for _ in range(100):
            peers.append(wire.Burnerd(d.port, timeout=30))
        time.sleep(0.5)
        held = scratch.rss_kib(pid)
    finally:
        for p in peers:
            p.quit()
    rows.append(Row("memory", "100 idle command connections", f"{held / 1024:.1f} MiB", "-", None,
                    "< 32 MiB", held < 32 * 1024))
    per = sz.parallel_total // 8 // sz.parallel_file
    sampler = RssSampler(pid)
    mine, raw = both_rates(d, sink, 8, per, sz.parallel_file, sampler)
    rows.append(rate_row("upload", f"8 clients at once, {per} x {sz.parallel_file // MIB} MiB each", mine, raw, 0.85))
    rows.append(Row("memory", "during the eight-client upload (peak)", f"{sampler.peak / 1024:.1f} MiB", "-"))


def scaling_cases(d, sink, sz, rows):
    for clients in (1, 8, 64):
        per = max(1, sz.parallel_total // clients // sz.parallel_file)
        mine, raw = both_rates(d, sink, clients, per, sz.parallel_file)
        rows.append(rate_row("growth", f"upload, {clients} client(s), {per} x {sz.parallel_file // MIB} MiB each",
                             mine, raw, None))


# ------------------------------------------------------------------ HTTP

def wrk(url, connections, seconds, threads=None):
    """(requests/s, mean latency ms, error text) from one wrk run."""
    threads = threads or min(connections, max(1, os.cpu_count() // 2), 8)
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency", url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = re.search(r"Latency\s+([\d.]+)(us|ms|s)\b", out)
    ms = float(lat.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[lat.group(2)]
    errors = []
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if m:
        errors.append(f"{m.group(1)} non-2xx")
    m = re.search(r"Socket errors:(.*)", out)
    if m:
        errors.append("socket errors:" + m.group(1))
    return rps, ms, "; ".join(errors)


NGINX_CONF = """worker_processes auto;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""


class Nginx:
    def __init__(self, directory, root, port):
        os.makedirs(directory, exist_ok=True)
        conf = os.path.join(directory, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=directory, root=root, port=port))
        self.proc = subprocess.Popen(["nginx", "-p", directory, "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                wire.Peer(port, timeout=2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


STATIC = "penguin.png"


def write_history(d, rows=100):
    """Sessions history lines as the burn jobs write them."""
    with open(os.path.join(d.log_dir, "sessions"), "w") as f:
        for i in range(rows):
            f.write(f"20261220 12:{i // 60:02d}:{i % 60:02d} {scratch.BENCH_USER:<20s} 00:10:00 00:05:00 "
                    f"{(i + 1) * 7340032} SD OK\n")


def http_cases(d, tmp, sz, rows, fx):
    root = os.path.join(tmp, "www")
    os.makedirs(root, exist_ok=True)
    shutil.copy(os.path.join(scratch.SOURCE, "http", STATIC), root)
    os.chmod(tmp, 0o755)
    os.chmod(root, 0o755)
    os.chmod(os.path.join(root, STATIC), 0o644)
    port = fx.free_port()
    ng = Nginx(os.path.join(tmp, "nginx"), root, port)
    try:
        ref, ref_ms, ref_err = wrk(f"http://127.0.0.1:{port}/{STATIC}", 64, sz.http_seconds)
    finally:
        ng.close()
    mine, mine_ms, err = wrk(f"http://127.0.0.1:{d.port}/{STATIC}", 64, sz.http_seconds)
    ratio = mine / ref if ref else 0.0
    rows.append(Row("http", f"static {STATIC}, 64 connections", f"{mine:.0f} req/s", f"{ref:.0f} req/s (nginx)",
                    ratio, ">= 0.6", ratio >= 0.6, "; ".join(x for x in (err, ref_err and "nginx: " + ref_err) if x)))
    for c in (1, 8, 64):
        rps, ms, err = wrk(f"http://127.0.0.1:{d.port}/status.html", c, sz.http_seconds)
        _, static_ms, _ = wrk(f"http://127.0.0.1:{d.port}/{STATIC}", c, sz.http_seconds) if c == 1 else (0, 0, "")
        if c == 1:
            rows.append(Row("http", "status page, 100 history rows, one connection", f"{ms:.2f} ms",
                            f"{static_ms:.2f} ms (static file)", None, "< 2 ms", ms < 2.0,
                            "mean time per request, connection set-up included" + (f"; {err}" if err else "")))
        rows.append(Row("growth", f"status page, {c} connection(s)", f"{rps:.0f} req/s, {ms:.2f} ms", "-", None,
                        None, None, err))


# ------------------------------------------------------------------ audio

AUDIO_ROUNDS = 3
DECODERS = {
    "wav": "sox -t .wav - -t .raw -r 44100 -b 16 -c 2 -e signed-integer -L -",
    "mp3": "mpg123 -q -r 44100 -s --stereo -",
    "ogg": "ogg123 -d wav -f - -q - | sox -t wav - -t .raw -r 44100 -b 16 -c 2 -e signed-integer -L -",
}


def make_track(path, seconds):
    r = subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", str(seconds), "sine", "440",
                        "sine", "660"], capture_output=True, timeout=600)
    return r.returncode == 0 and os.path.getsize(path) > 0, r.stderr.decode(errors="replace").strip()


def audio_cases(d, tmp, sz, rows):
    for kind in ("wav", "mp3", "ogg"):
        src = os.path.join(tmp, f"track.{kind}")
        ok, why = make_track(src, sz.audio_seconds)
        if not ok:
            rows.append(Row("audio", f"{kind}, {sz.audio_seconds} s", "skipped", "-", note=f"sox cannot write {kind}: {why}"))
            continue
        with open(src, "rb") as f:
            payload = f.read()
        out = os.path.join(tmp, f"decoded.{kind}.raw")
        cmd = DECODERS[kind]
        name = f"audio{kind}"
        # A track decodes in about a second, so one run each is at the mercy
        # of the machine's other work: the median of AUDIO_ROUNDS runs of
        # each, taken in turns. The first daemon run is a named session whose
        # stored bytes are checked below; the others are temporary sessions,
        # gone with their connection.
        refs, mines = [], []
        for round_no in range(AUDIO_ROUNDS):
            start = time.monotonic()
            piped = "|" in cmd
            with open(src, "rb") as fin, open(out, "wb") as fout:
                subprocess.run(cmd if piped else cmd.split(), shell=piped, stdin=fin, stdout=fout,
                               stderr=subprocess.DEVNULL, timeout=1200, check=True)
            refs.append(time.monotonic() - start)
            ref_bytes = os.path.getsize(out)
            os.unlink(out)
            peer = wire.Burnerd(d.port, scratch.BENCH_USER, scratch.BENCH_PASSWORD)
            try:
                peer.command(f"newSession {name}" if round_no == 0 else "newSession")
                start = time.monotonic()
                peer.put_track(kind, payload)
                # The decoder's last output is stored when the track is closed.
                peer.command("closeSession")
                mines.append(time.monotonic() - start)
            finally:
                peer.quit()
        ref, mine = statistics.median(refs), statistics.median(mines)
        stored = [os.path.join(r, f) for r, _, fs in os.walk(os.path.join(d.spool_dir, f"{scratch.BENCH_USER}-{name}"))
                  for f in fs if f.endswith(".wav")]
        got = sum(os.path.getsize(f) for f in stored) - 44 * len(stored)
        note = (f"reference: the same decoder command on the file; time up to the closeSession reply; "
                f"median of {AUDIO_ROUNDS} runs each")
        if abs(got - ref_bytes) > 176400 // 5:
            note += f"; STORED {got} bytes of CD audio, decoder alone made {ref_bytes}"
        mb = len(payload) / MIB
        rows.append(rate_row("audio", f"{kind}, {sz.audio_seconds} s track ({mb:.1f} MiB)", mb / mine, mb / ref, 0.8,
                             note))
        os.unlink(src)


# ------------------------------------------------------------------ images

def make_tree(directory, total_mb, piece=2 * MIB):
    """About total_mb megabytes (10^6 bytes) of random files."""
    os.makedirs(directory, exist_ok=True)
    files = {}
    for i in range((total_mb * 1000000) // piece):
        name = f"d{i // 50:02d}/f{i:04d}.bin"
        files[name] = os.urandom(piece)
        os.makedirs(os.path.join(directory, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(directory, name), "wb") as f:
            f.write(files[name])
    return files


def timed(cmd, limit=1800):
    start = time.monotonic()
    subprocess.run(cmd, shell=True, check=True, timeout=limit, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def upload_tree(peer, files):
    for name, data in files.items():
        peer.put_file(name, data)


def settled(write_mb=0):
    """Writes back what earlier steps left dirty, so that each timed image run
    (the daemon's and its reference alike) writes its output without the
    write-back of gigabytes written just before it. With write_mb, then
    writes and removes that much of a scratch file: on a virtual machine
    that hands free memory back to its host, the first touch of such a page
    costs a fault on the host, and writing files into it ran at 150 MB/s
    instead of 2 GB/s; the timed run that follows writes into pages freed
    just now, whichever side it measures."""
    subprocess.run(["sync"], check=False, timeout=600)
    if write_mb <= 0:
        return
    path = os.path.join(os.environ.get("BENCH_TMP") or tempfile.gettempdir(), "warm-pages")
    piece = b"\0" * MIB
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        for _ in range(int(write_mb)):
            os.write(fd, piece)
    finally:
        os.close(fd)
        os.unlink(path)


def hash_tree(root):
    """The SHA-256 of every file, read in 1 MiB pieces as the daemon reads
    them (hashlib and the daemon both use OpenSSL's SHA-256)."""
    for dirpath, _, names in os.walk(root):
        for n in sorted(names):
            h = hashlib.sha256()
            with open(os.path.join(dirpath, n), "rb") as f:
                while True:
                    piece = f.read(MIB)
                    if not piece:
                        break
                    h.update(piece)
            h.hexdigest()


def hash_beside_image_row(tree, iso, image_mb):
    """What the checksum report costs a data write: the image made alone,
    against the image made while the files are hashed beside it, as the
    daemon does during every burn of a data tree. Median of 3 runs each."""
    plain, beside = [], []
    for _ in range(3):
        settled(image_mb * 1.2)
        plain.append(timed(f"genisoimage -quiet -R -J -o {iso} {tree}"))
        size_mb = os.path.getsize(iso) / MIB
        os.unlink(iso)
        settled(image_mb * 1.2)
        start = time.monotonic()
        worker = threading.Thread(target=hash_tree, args=(tree,))
        worker.start()
        subprocess.run(f"genisoimage -quiet -R -J -o {iso} {tree}", shell=True, check=True, timeout=1800,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        worker.join()
        beside.append(time.monotonic() - start)
        os.unlink(iso)
    return rate_row("image", f"image with the per-file SHA-256 beside it, {image_mb} MB",
                    size_mb / statistics.median(beside), size_mb / statistics.median(plain), 0.9,
                    "reference: the same genisoimage -R -J -o file without the sums; median of 3 runs each")


# A pump between mkisofs and the writer that takes the SHA-256 of what passes,
# as the daemon would have to for an image's sum written on the fly.
HASH_PUMP = ("import fcntl, hashlib, os\n"
             "for fd in (0, 1):\n"
             "    try:\n"
             "        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 1 << 20)\n"
             "    except OSError:\n"
             "        pass\n"
             "h = hashlib.sha256()\n"
             "while True:\n"
             "    piece = os.read(0, 1 << 20)\n"
             "    if not piece:\n"
             "        break\n"
             "    h.update(piece)\n"
             "    view = memoryview(piece)\n"
             "    while view:\n"
             "        view = view[os.write(1, view):]\n"
             "h.hexdigest()\n")


def hash_in_pipe_row(tree, iso, image_mb):
    """What an image's SHA-256 would cost a burn on the fly: genisoimage piped
    straight into the writer (as the daemon joins mkisofs and cdrecord), against
    the same pipe with a pump that hashes every byte between them. Median of 3
    runs each, taken in turns."""
    direct, pumped = [], []
    pump = f"{sys.executable} -c '{HASH_PUMP}'"
    for _ in range(3):
        settled()
        direct.append(timed(f"genisoimage -quiet -R -J {tree} | cat > {iso}"))
        size_mb = os.path.getsize(iso) / MIB
        os.unlink(iso)
        settled()
        pumped.append(timed(f"genisoimage -quiet -R -J {tree} | {pump} | cat > {iso}"))
        os.unlink(iso)
    return rate_row("image", f"on-the-fly stream of {image_mb} MB with its SHA-256 taken in the pipe",
                    size_mb / statistics.median(pumped), size_mb / statistics.median(direct), 0.9,
                    "reference: genisoimage -R -J | cat > file; a hashing pump (one core) between the two")


# Relays standard input into a loopback TCP connection to the port given.
STREAM_RELAY = ("import os, socket, sys\n"
                "s = socket.create_connection((\"127.0.0.1\", int(sys.argv[1])))\n"
                "while True:\n"
                "    piece = os.read(0, 1 << 20)\n"
                "    if not piece:\n"
                "        break\n"
                "    s.sendall(piece)\n"
                "s.close()\n")


def streamed_image(tree):
    """What a createImage client receives, made without the daemon:
    genisoimage's image through a 1 MiB pipe (as the daemon reads mkisofs),
    relayed by a process of its own into a loopback TCP connection and read
    there in blocks as the bench's client reads the daemon's stream.
    Returns (seconds, bytes received)."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    start = time.monotonic()
    gen = subprocess.Popen(["genisoimage", "-quiet", "-R", "-J", tree], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    try:
        fcntl.fcntl(gen.stdout.fileno(), 1031, 1 << 20)  # F_SETPIPE_SZ
    except OSError:
        pass
    relay = subprocess.Popen([sys.executable, "-c", STREAM_RELAY, str(port)], stdin=gen.stdout)
    gen.stdout.close()
    srv.settimeout(WAIT_LIMIT)
    conn, _ = srv.accept()
    srv.close()
    conn.settimeout(WAIT_LIMIT)
    view = memoryview(bytearray(wire.CHUNK * 4))
    got = 0
    try:
        while True:
            n = conn.recv_into(view)
            if n == 0:
                break
            got += n
    finally:
        conn.close()
    relay.wait(timeout=WAIT_LIMIT)
    gen.wait(timeout=WAIT_LIMIT)
    return time.monotonic() - start, got


def create_image_row(d, files, tree, iso, image_mb, warm):
    """createImage against the same image streamed to a reader over loopback
    TCP without the daemon (the like reference: both hand the image over a
    connection), and, for the record, against genisoimage writing a file.
    Three rounds, each side in turns; medians."""
    mine, streamed, to_file = [], [], []
    for k in range(3):
        settled(warm)
        to_file.append(timed(f"genisoimage -quiet -R -J -o {iso} {tree}"))
        file_mb = os.path.getsize(iso) / MIB
        os.unlink(iso)
        settled(warm)
        seconds, got = streamed_image(tree)
        streamed.append((seconds, got))
        peer = wire.Burnerd(d.port, scratch.BENCH_USER, scratch.BENCH_PASSWORD)
        try:
            peer.command(f"newSession image{k}")
            peer.command("setRockRidge")
            peer.command("setJoliet")
            upload_tree(peer, files)
            settled(warm)
            start = time.monotonic()
            size = peer.create_image()
            mine.append((time.monotonic() - start, size))
        finally:
            peer.quit()
    rate = lambda runs: statistics.median(b / MIB / t for t, b in runs)
    file_rate = statistics.median(file_mb / t for t in to_file)
    mine_rate = rate(mine)
    return rate_row("image", f"createImage of {image_mb} MB", mine_rate, rate(streamed), 0.9,
                    f"reference: genisoimage -R -J through a 1 MiB pipe, relayed into a loopback TCP connection "
                    f"and read there; median of 3 runs each; against genisoimage -o file "
                    f"({file_rate:.1f} MiB/s) the ratio is {mine_rate / file_rate:.2f}")


def image_cases(d, burn_d, tmp, sz, rows):
    tree = os.path.join(tmp, "tree")
    files = make_tree(tree, sz.image_mb)
    iso = os.path.join(tmp, "ref.iso")
    warm = sz.image_mb * 1.2
    rows.append(create_image_row(d, files, tree, iso, sz.image_mb, warm))
    rows.append(hash_beside_image_row(tree, iso, sz.image_mb))
    if burn_d is None:
        shutil.rmtree(tree, ignore_errors=True)
        return
    # A CD-R holds about 700 MB: the burn takes at most 600 MB of the tree.
    burn_tree = os.path.join(tmp, "burn-tree")
    keep = min(len(files), (600 * 1000000) // (2 * MIB))
    files = dict(list(files.items())[:keep])
    for name in files:
        os.makedirs(os.path.join(burn_tree, os.path.dirname(name)), exist_ok=True)
        os.link(os.path.join(tree, name), os.path.join(burn_tree, name))
    settled(warm)
    ref = timed(f"genisoimage -quiet -R -J {burn_tree} | cat > {iso}")
    size_mb = os.path.getsize(iso) / MIB
    os.unlink(iso)
    rows.append(hash_in_pipe_row(burn_tree, iso, keep * 2 * MIB // 1000000))
    shutil.rmtree(burn_tree, ignore_errors=True)
    burn_d.simdrive("insert", 0, "CD-R")
    peer = wire.Burnerd(burn_d.port, timeout=WAIT_LIMIT * 4)
    try:
        peer.command("newSession burn")
        peer.command("setRockRidge")
        peer.command("setJoliet")
        upload_tree(peer, files)
        settled(warm)
        start = time.monotonic()
        peer.command("burnSession", expect="OK cdrecord success")
        mine = time.monotonic() - start
    finally:
        peer.quit()
    rows.append(rate_row("image", f"on-the-fly burn of {keep * 2 * MIB // 1000000} MB, unthrottled virtual CD writer",
                         size_mb / mine, size_mb / ref, 0.9,
                         "reference: genisoimage -R -J | cat > file; includes the medium checks of the job"))
    shutil.rmtree(tree, ignore_errors=True)


# ------------------------------------------------------------------ stored sessions

def stored_session_cases(d, sink, sz, rows, fx):
    peer = wire.Burnerd(d.port, scratch.BENCH_USER, scratch.BENCH_PASSWORD)
    made = 0
    try:
        for target in (10, 100, 1000):
            while made < target:
                peer.command(f"newSession kept{made:04d}")
                peer.put_file("note.txt", b"kept session\n")
                peer.command("closeSession")
                made += 1
            n, size = sz.stored_upload
            mine = parallel_upload("daemon", d.port, 1, n, size)
            wait_spool_empty(d)
            _, ms, err = wrk(f"http://127.0.0.1:{d.port}/status.html", 1, sz.http_seconds)
            rows.append(Row("growth", f"{target} stored sessions: upload {n} x {size // MIB} MiB, status page",
                            f"{mine:.1f} MiB/s, {ms:.2f} ms", "-", None, None, None, err))
    finally:
        peer.quit()


# ------------------------------------------------------------------ a small job's fixed steps

JOB_ROUNDS = 5


def _logged_tools(log_text):
    """The tool command lines of the last burnSession job in a daemon log at
    level 4 or above: [argv, ...] in the order they were started."""
    text = log_text[log_text.rfind("command: <burnSession>"):]
    tools = []
    for line in text.splitlines():
        m = re.search(r' L4 Process: "(.*)"$', line)
        if m:
            tools.append([m.group(1)])
            continue
        m = re.search(r' L4 +\d+: "(.*)"$', line)
        if m and tools:
            tools[-1].append(m.group(1))
    return tools


def _replay_job_tools(d, tools, tree):
    """The tools of one on-the-fly CD job run one after the other without the
    daemon, the way the job runs them: the medium checks (with the two
    `cdrecord -inq -V` the log does not list: the look for a disc before and
    after the job), the size measure, mkisofs piped into cdrecord with the
    root gate's scheduler call beside it. Seconds taken."""
    cdrecord = next(t for t in tools if "-toc" in t)
    inq = [cdrecord[0], cdrecord[1], "-inq", "-V"]
    gate = os.path.join(d.root, "bin", "BrnrootGate")
    run = lambda argv: subprocess.run(argv, cwd=tree, env=d.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, timeout=WAIT_LIMIT)
    start = time.monotonic()
    run(inq)
    i = 0
    while i < len(tools):
        t = tools[i]
        if i + 1 < len(tools) and t[-1] == "." and tools[i + 1][-1] == "-":
            mk = subprocess.Popen(t, cwd=tree, env=d.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
            run([gate, "setScheduler", str(mk.pid), "RR", "97"])
            cd = subprocess.Popen(tools[i + 1], cwd=tree, env=d.env, stdin=mk.stdout, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            mk.stdout.close()
            cd.wait(timeout=WAIT_LIMIT)
            mk.wait(timeout=WAIT_LIMIT)
            i += 2
            continue
        run(t)
        i += 1
    run(inq)
    return time.monotonic() - start


def small_job_case(burn_d, tmp, rows):
    """A 1 MB on-the-fly job against the same tools run by hand: what the
    daemon adds to the tools' own time (medians of JOB_ROUNDS each)."""
    tree = os.path.join(tmp, "small-tree")
    os.makedirs(tree, exist_ok=True)
    payload = os.urandom(1000000)
    with open(os.path.join(tree, "small.bin"), "wb") as f:
        f.write(payload)
    jobs, refs, tools = [], [], []
    for _ in range(JOB_ROUNDS):
        # The replay runs the tools as the bench's user: as root, a drive
        # file they rewrote (mode 0600) would be unreadable to the service
        # account that simdrive and the daemon's tools run as.
        burn_d.give_tree_to_service_user(burn_d.sim_dir)
        burn_d.simdrive("remove", 0, "--discard")
        burn_d.simdrive("insert", 0, "CD-R")
        peer = wire.Burnerd(burn_d.port, timeout=WAIT_LIMIT)
        try:
            peer.command("newSession")
            peer.put_file("small.bin", payload)
            start = time.monotonic()
            peer.command("burnSession", expect="OK cdrecord success")
            jobs.append(time.monotonic() - start)
        finally:
            peer.quit()
        tools = _logged_tools(burn_d.log_text())
        burn_d.simdrive("remove", 0, "--discard")
        burn_d.simdrive("insert", 0, "CD-R")
        refs.append(_replay_job_tools(burn_d, tools, tree))
    job, ref = statistics.median(jobs), statistics.median(refs)
    over = (job - ref) * 1000
    rows.append(Row("image", "1 MB on-the-fly job: time over its tools' own", f"{job * 1000:.1f} ms",
                    f"{ref * 1000:.1f} ms (tools alone)", None, "< 20 ms", over < 20,
                    f"{over:.1f} ms over; {len(tools) + 3} tool runs; median of {JOB_ROUNDS} each, in turns; "
                    "reference: the job's logged command lines, two cdrecord -inq -V and the gate call run in order"))
    shutil.rmtree(tree, ignore_errors=True)


# ------------------------------------------------------------------ a burst of connections

BURST = 500


def burst_case(d, rows, count=BURST):
    """count connections opened at once, each asking for a small static
    file; the time from the first connect to each full answer. A handshake
    the listen queue dropped costs its client a retransmit (a second or more)."""
    import selectors
    import socket
    request = f"GET /{STATIC} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    state = {}
    start = time.monotonic()
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((wire.HOST, d.port))
        state[s] = {"sent": False, "got": bytearray(), "done": None}
        sel.register(s, selectors.EVENT_WRITE)
    end = start + 30
    left = count
    try:
        while left and time.monotonic() < end:
            for key, _ in sel.select(timeout=1.0):
                s, st = key.fileobj, state[key.fileobj]
                if not st["sent"]:
                    try:
                        s.send(request)
                    except OSError:
                        st["done"], left = -1, left - 1
                        sel.unregister(s)
                        continue
                    st["sent"] = True
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    st["got"] += chunk
                    continue
                ok = st["got"].startswith(b"HTTP/1.") and b" 200 " in st["got"][:16]
                st["done"], left = (time.monotonic() - start) if ok else -1, left - 1
                sel.unregister(s)
    finally:
        for s in state:
            s.close()
        sel.close()
    times = sorted(st["done"] for st in state.values() if st["done"] is not None and st["done"] >= 0)
    bad = sum(1 for st in state.values() if st["done"] == -1)
    unanswered = count - len(times) - bad
    within = sum(1 for t in times if t < 1.0)
    slowest = times[-1] if times else float("inf")
    rows.append(Row("http", f"{count} connections opened in one burst", f"{within} answered within 1 s",
                    f"slowest {slowest * 1000:.0f} ms", None, "all within 1 s", within == count,
                    f"GET /{STATIC} each, sent at connect; {bad} failed, {unanswered} unanswered after 30 s; "
                    f"median {statistics.median(times) * 1000:.0f} ms" if times else "none answered"))


# ------------------------------------------------------------------ twenty writers at once

WRITERS = 20


def _status_sampler(port, stop, out):
    """Times of whole status page requests (a new connection each) until stop."""
    while not stop.is_set():
        start = time.monotonic()
        try:
            p = wire.Peer(port, timeout=30)
            p.send(b"GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            while True:
                chunk = p.sock.recv(65536)
                if not chunk:
                    break
            p.close()
            out.append(time.monotonic() - start)
        except OSError:
            out.append(float("inf"))
        stop.wait(0.02)


def twenty_writers_case(sc, tmp, sz, rows):
    """WRITERS virtual CD writers burning WRITERS sessions on the fly at once,
    unthrottled, against WRITERS `genisoimage | cat` pipelines run at once;
    the status page and a small upload are timed while the burns run."""
    mb = 20 if sz.quick else 100
    tree = os.path.join(tmp, "writers-tree")
    files = make_tree(tree, mb)
    outs = [os.path.join(tmp, f"ref{i}.iso") for i in range(WRITERS)]
    warm = WRITERS * mb * 1.2
    settled(warm)
    c0 = os.times()
    start = time.monotonic()
    procs = [subprocess.Popen(f"genisoimage -quiet -R -J {tree} | cat > {out}", shell=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for out in outs]
    for p in procs:
        p.wait(timeout=1800)
    ref = time.monotonic() - start
    c1 = os.times()
    ref_cpu = (c1.children_user - c0.children_user) + (c1.children_system - c0.children_system)
    size_mb = os.path.getsize(outs[0]) / MIB
    for out in outs:
        os.unlink(out)
    d = sc.make({"imageOnTheFly": "on", "ejectOnReservation": "off", "ejectOnDone": "off", "removeSessions": "on",
                 "maxOpenSessions": 40, "maxOpenConnections": 60, "maxClientsPerAddress": 0, "maxMBytesInSpoolDir": 40000,
                 "maxMBytesPerSession": 4000, "historyLength": 100},
                drives=[("create", "--kind", "cd")] * WRITERS, env={"BURNERD_SIM_TIMESCALE": "0"})
    try:
        for i in range(WRITERS):
            d.simdrive("insert", i, "CD-R")
        peers = []
        for i in range(WRITERS):
            peer = wire.Burnerd(d.port, timeout=WAIT_LIMIT * 4)
            peers.append(peer)
            peer.command(f"newSession w{i:02d}")
            peer.command("setRockRidge")
            peer.command("setJoliet")
            upload_tree(peer, files)
        small = os.urandom(MIB)
        settled(warm)
        stop = threading.Event()
        pages = []
        sampler = threading.Thread(target=_status_sampler, args=(d.port, stop, pages), daemon=True)
        results = [None] * WRITERS
        barrier = threading.Barrier(WRITERS + 1)

        def burn(i):
            try:
                barrier.wait(timeout=WAIT_LIMIT)
                peers[i].command("burnSession", expect="OK cdrecord success")
                results[i] = time.monotonic()
            except Exception as e:  # reported below, never a hang
                results[i] = e

        threads = [threading.Thread(target=burn, args=(i,), daemon=True) for i in range(WRITERS)]
        for t in threads:
            t.start()
        def cpu():
            """CPU seconds of the daemon (utime, stime) and of its ended tools."""
            with open(f"/proc/{d.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks = os.sysconf("SC_CLK_TCK")
            return [int(x) / ticks for x in fields[11:15]]
        cpu0 = cpu()
        barrier.wait(timeout=WAIT_LIMIT)
        start = time.monotonic()
        sampler.start()
        # The small upload starts once the burns are under way.
        time.sleep(0.05)
        up = wire.Burnerd(d.port, timeout=WAIT_LIMIT)
        try:
            up.command("newSession")
            t0 = time.monotonic()
            up.put_file("small.bin", small)
            upload_s = time.monotonic() - t0
        finally:
            up.quit()
        for t in threads:
            t.join(timeout=WAIT_LIMIT * 4)
        ends = [r for r in results if isinstance(r, float)]
        used = [b - a for a, b in zip(cpu0, cpu())]
        burns_end = max(ends) if ends else time.monotonic()
        stop.set()
        sampler.join(timeout=60)
        for p in peers:
            p.quit()
        errors = [r for r in results if not isinstance(r, float)]
        if errors:
            raise RuntimeError(f"{len(errors)} of {WRITERS} burns failed: {errors[0]}")
        mine = burns_end - start
        during = [x for x in pages if x != float("inf")] or [float("inf")]
        page_ms = statistics.median(during) * 1000
        rows.append(rate_row("image", f"{WRITERS} writers at once, {WRITERS} x {mb} MB on the fly",
                             WRITERS * size_mb / mine, WRITERS * size_mb / ref, 0.8,
                             f"reference: {WRITERS} x genisoimage -R -J | cat > file at once; "
                             f"time from the common start to the last OK (first at {min(ends) - start:.2f} s); "
                             f"CPU: daemon {used[0] + used[1]:.2f} s, its tools {used[2] + used[3]:.2f} s, "
                             f"the pipelines {ref_cpu:.2f} s"))
        rows.append(Row("image", f"status page while {WRITERS} writers burn", f"{page_ms:.2f} ms", "-", None,
                        "< 5 ms", page_ms < 5.0,
                        f"median of {len(during)} requests, one connection each; slowest {max(during) * 1000:.1f} ms"))
        rows.append(Row("image", f"upload of 1 MiB while {WRITERS} writers burn", f"{upload_s * 1000:.1f} ms", "-",
                        note="putFile into a temporary session, time to its reply"))
    finally:
        sc.stop(d)
        shutil.rmtree(tree, ignore_errors=True)


# ------------------------------------------------------------------ the JSON API

def _api_put(port, auth, session, name, payload):
    """One PUT of the API on a connection of its own (the API takes one
    request per connection); the body goes out as it is, without a copy."""
    import http.client
    c = http.client.HTTPConnection(wire.HOST, port, timeout=wire.TIMEOUT)
    try:
        c.putrequest("PUT", f"/api/v1/sessions/{session}/files/{name}", skip_accept_encoding=True)
        c.putheader("Authorization", auth)
        c.putheader("Content-Length", str(len(payload)))
        c.endheaders()
        c.sock.sendall(payload)
        r = c.getresponse()
        body = r.read()
        if r.status != 201:
            raise RuntimeError(f"API answered {r.status}: {body[:200]!r}")
    finally:
        c.close()


def _api_session(port, auth, name):
    """A fresh empty session of that name (one left by the round before goes)."""
    import http.client
    import json
    for method, path, body in (("DELETE", f"/api/v1/sessions/{name}", None),
                               ("POST", "/api/v1/sessions", json.dumps({"name": name}).encode())):
        c = http.client.HTTPConnection(wire.HOST, port, timeout=wire.TIMEOUT)
        try:
            c.request(method, path, body=body, headers={"Authorization": auth})
            r = c.getresponse()
            r.read()
        finally:
            c.close()
        if method == "POST" and r.status != 201:
            raise RuntimeError(f"API session not made: {r.status}")


def api_upload_case(d, sz, rows):
    """The API's upload (16 files by PUT with a token, each on its own
    connection, through the daemon's internal command session) against the
    command protocol's (the same files with putFile on one logged-in
    connection), in the same run, into stored sessions of the same account."""
    n, size = sz.big
    payload = os.urandom(size)
    # A token, as scripts use the API: Basic credentials would add the
    # password check (a deliberately slow hash) to every request, which the
    # command protocol pays once per connection.
    peer = wire.Burnerd(d.port, scratch.BENCH_USER, scratch.BENCH_PASSWORD)
    try:
        peer.command("revokeToken bench")
    except RuntimeError:
        pass  # none yet
    token = peer.command("newToken bench")[3:]
    peer.quit()
    auth = "Bearer " + token
    ratios, mine_rates, ref_rates = [], [], []
    for _ in range(3):
        peer = wire.Burnerd(d.port, scratch.BENCH_USER, scratch.BENCH_PASSWORD)
        try:
            peer.command("newSession benchproto")
            _api_session(d.port, auth, "benchapi")
            settled()
            # File by file in turns, so that both see the same page cache and
            # write-back (a shared machine's disk swings more than either).
            ref_time = mine_time = 0.0
            for i in range(n):
                start = time.monotonic()
                peer.put_file(f"f{i:06d}", payload)
                ref_time += time.monotonic() - start
                start = time.monotonic()
                _api_put(d.port, auth, "benchapi", f"f{i:06d}", payload)
                mine_time += time.monotonic() - start
            peer.command("closeSession")
        finally:
            peer.quit()
        mine, ref = n * size / MIB / mine_time, n * size / MIB / ref_time
        mine_rates.append(mine)
        ref_rates.append(ref)
        ratios.append(mine / ref)
    # The median of three rounds: the machine is shared.
    k = sorted(range(3), key=lambda i: ratios[i])[1]
    rows.append(Row("api", f"upload by PUT, {n} x {size // MIB} MiB, vs putFile on one connection",
                    f"{mine_rates[k]:.1f} MiB/s", f"{ref_rates[k]:.1f} MiB/s (command protocol)", ratios[k],
                    ">= 0.9", ratios[k] >= 0.9,
                    "ratios of the rounds " + ", ".join(f"{r:.2f}" for r in ratios)))


def _api_get(port, auth, path):
    import http.client
    import json
    c = http.client.HTTPConnection(wire.HOST, port, timeout=wire.TIMEOUT)
    try:
        c.request("GET", path, headers={"Authorization": auth})
        r = c.getresponse()
        body = r.read()
        if r.status != 200:
            raise RuntimeError(f"API answered {r.status}: {body[:200]!r}")
        return json.loads(body)
    finally:
        c.close()


def events_latency_case(sc, rows, rounds=3):
    """How much later a job's line reaches a client of its events stream
    than the command connection that runs the job: both connected before
    the job moves (it waits for its medium), then a disc goes in and every
    message line the job sends is timed on both as it arrives."""
    import base64
    import json
    d = sc.make({"ejectOnReservation": "off", "ejectOnDone": "off", "maxClientsPerAddress": 0},
                drives=[("create", "--kind", "cd")], env={"BURNERD_SIM_TIMESCALE": "0.2"})
    auth = "Basic " + base64.b64encode(f"{scratch.BENCH_USER}:{scratch.BENCH_PASSWORD}".encode()).decode()
    delays, worst = [], []
    try:
        for n in range(rounds):
            if n:
                d.simdrive("remove", 0, "--discard")
            peer = wire.Burnerd(d.port, scratch.BENCH_USER, scratch.BENCH_PASSWORD)
            try:
                peer.command("newSession")
                peer.put_file("a.txt", b"latency\n" * 1000)
                peer.send(b"burnSession\n")
                while peer.line() != "HINT writer reserved":
                    pass
                waiting = [j for j in _api_get(d.port, auth, "/api/v1/jobs")["jobs"] if j["state"] == "waiting for medium"]
                job = waiting[-1]["id"]
                stream = wire.Peer(d.port)
                stream.send(f"GET /api/v1/jobs/{job}/events HTTP/1.0\r\nAuthorization: {auth}\r\n\r\n".encode())
                while stream.line().strip():
                    pass  # the head
                seen = {}  # (kind, text) -> arrival on the stream, first of each
                backlog_done = threading.Event()

                def read_stream():
                    data = None
                    while True:
                        try:
                            line = stream.line()
                        except (ConnectionError, OSError):
                            return
                        if line.startswith("data: "):
                            data = json.loads(line[6:])
                        elif line == "" and data is not None:
                            if backlog_done.is_set() and data.get("kind"):
                                seen.setdefault((data["kind"], data.get("text", "")), time.monotonic())
                            if "end" == data.get("type") or data.get("state") in ("done", "failed", "cancelled"):
                                return
                            data = None

                reader = threading.Thread(target=read_stream, daemon=True)
                reader.start()
                time.sleep(0.5)  # the events so far have come
                backlog_done.set()
                d.simdrive("insert", 0, "CD-R")
                sent = []
                while True:
                    line = peer.line()
                    kind, _, text = line.partition(" ")
                    sent.append((kind, text, time.monotonic()))
                    if kind in ("OK", "ERR"):
                        break
                reader.join(timeout=WAIT_LIMIT)
                stream.close()
                lags = [seen[(k, t)] - at for k, t, at in sent if (k, t) in seen]
                if not lags:
                    raise RuntimeError("no line of the job came through its events stream")
                delays.extend(lags)
                worst.append(max(lags))
            finally:
                peer.close()
    finally:
        sc.stop(d)
    median_ms = statistics.median(delays) * 1000
    rows.append(Row("api", "events stream: a job's line, later than on its command connection",
                    f"{median_ms:.1f} ms median", "-", None, "< 50 ms", median_ms < 50,
                    f"{len(delays)} lines in {rounds} burns; slowest of each burn "
                    + ", ".join(f"{w * 1000:.1f} ms" for w in worst)))
