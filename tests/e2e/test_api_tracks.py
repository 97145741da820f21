"""Audio tracks of an API session: stored by POST .../tracks through the
command protocol's putTrack with the real decoders (sox, mpg123), listed in
their order, burnt as an audio CD with "audio": true; refused types, bodies
the decoders cannot use, a body over the session's quota and a cut-off
upload leave no track behind, and the next track still gets the next
number. Every answer is checked against the schemas the daemon serves."""

import io
import os
import re
import socket
import struct
import subprocess
import wave

from test_api import Schemas
from test_api_sessions import ALICE, BOB, Api, daemon, session_files
from conftest import BUILD
from test_burn import ONE_CD_WRITER, wait_until

AUDIO = {"MP3decoding": "on", "oggDecoding": "on"}
TRACKS_PATH = "/api/v1/sessions/{id}/tracks"


def cd_wav(seconds, step):
    """CD audio (44.1 kHz, two 16-bit channels) of a saw tooth of its own."""
    frames = int(44100 * seconds)
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"".join(struct.pack("<hh", (i * step) % 20000, -((i * step) % 20000))
                               for i in range(frames)))
    return out.getvalue()


def sox_audio(tmp_path, name, seconds, rate=22050, channels=1):
    path = str(tmp_path / name)
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), path, "synth", str(seconds), "sine", "440"],
                   check=True, capture_output=True, timeout=60)
    with open(path, "rb") as f:
        return f.read()


def post_track(api, sid, data, kind, expect=201):
    return api.call("POST", f"/api/v1/sessions/{sid}/tracks?type={kind}", body=data,
                    headers={"Content-Type": "application/octet-stream"}, doc_path=TRACKS_PATH, expect=expect)


def audio_blocks(d):
    """The (kind, blocks) of each track on the virtual disc in drive 0."""
    show = d.simdrive("show", 0)
    return [(m.group(1), int(m.group(2))) for m in re.finditer(r"track \d+: (audio|data) start \d+ blocks (\d+)", show)]


def test_tracks_in_order_burnt_as_an_audio_cd(burnerd_factory, tmp_path):
    d = daemon(burnerd_factory, AUDIO, drives=ONE_CD_WRITER)
    d.wait_for_log("writers = 1")
    d.simdrive("insert", 0, "CD-R")
    schemas = Schemas(d)
    alice = Api(d, schemas, ALICE)
    alice.call("POST", "/api/v1/sessions", body={"name": "tunes"}, expect=201)
    # Three tracks of different lengths and kinds, sent in this order.
    sent = [("wav", cd_wav(2, 7), 2.0), ("mp3", sox_audio(tmp_path, "one.mp3", 1), 1.0),
            ("ogg", sox_audio(tmp_path, "three.ogg", 3, 32000), 3.0)]
    for number, (kind, data, seconds) in enumerate(sent, 1):
        stored = post_track(alice, "tunes", data, kind)[1]
        assert (stored["number"], stored["kind"], stored["type"], stored["uploaded"]) == (number, "audio", kind,
                                                                                       len(data)), stored
        # The decoders' CD audio: 176400 bytes a second after the WAV header.
        assert abs(stored["seconds"] - seconds) < 0.1, stored
        sent[number - 1] += (stored["size"],)
    listed = alice.listing("tunes")
    assert [t["size"] for t in listed["tracks"]] == [s[3] for s in sent]
    # The CD-audio WAV file is stored as it came.
    assert sent[0][3] == len(sent[0][1])
    assert [(t["number"], t["kind"]) for t in listed["tracks"]] == [(1, "audio"), (2, "audio"), (3, "audio")]
    assert [round(t["seconds"]) for t in listed["tracks"]] == [2, 1, 3]
    assert listed["files"] == [] and listed["bytes"] == 0

    # What the session holds decides what a job may ask for.
    for body, text in [({}, "holds audio tracks"), ({"audio": False}, "holds audio tracks"),
                       ({"audio": True, "medium": "DVD+R"}, "CD-R or CD-RW"),
                       ({"audio": True, "volume": "TUNES"}, "no volume label")]:
        status, value = alice.call("POST", "/api/v1/sessions/tunes/jobs", body=body,
                                   doc_path="/api/v1/sessions/{id}/jobs")
        assert (status, value["code"]) == (400, "bad_value") and text in value["error"], (body, value)

    status, job = alice.call("POST", "/api/v1/sessions/tunes/jobs", body={"audio": True, "medium": "CD-R"},
                             doc_path="/api/v1/sessions/{id}/jobs")
    assert status == 202, job

    def ended():
        now = alice.call("GET", f"/api/v1/jobs/{job['id']}", doc_path="/api/v1/jobs/{id}", expect=200)[1]
        return now if now["ended"] else None

    done = wait_until(ended, "the audio job's end")
    assert (done["state"], done["result"]) == ("done", "OK cdrecord success"), done
    blocks = audio_blocks(d)
    assert [k for k, _ in blocks] == ["audio"] * 3, blocks
    # 75 blocks a second, in the order sent.
    assert [round(b / 75) for _, b in blocks] == [2, 1, 3], blocks
    # The WAV track went onto the disc sample for sample.
    tool = os.path.join(BUILD, "simdrives", "simdrive")
    first = subprocess.run([tool, "read", "0", "--track", "1"], env=d.env, capture_output=True, timeout=30).stdout
    assert first[:len(sent[0][1]) - 44] == sent[0][1][44:]


def test_refused_and_cut_off_tracks_leave_nothing(burnerd_factory, tmp_path):
    d = daemon(burnerd_factory, dict(AUDIO, maxMBytesPerSession=1))
    schemas = Schemas(d)
    alice = Api(d, schemas, ALICE)
    alice.call("POST", "/api/v1/sessions", body={"name": "t"}, expect=201)
    assert post_track(alice, "t", cd_wav(0.5, 3), "wav")[1]["number"] == 1
    alice.call("POST", "/api/v1/sessions", body={"name": "files"}, expect=201)
    alice.put_file("files", "a.txt", b"a\n")
    assert post_track(alice, "files", cd_wav(0.2, 3), "wav")[1]["number"] == 2
    before = session_files(d), alice.listing("t")

    refusals = [
        # query, body, status, code, part of the text
        ("type=flac", cd_wav(0.2, 5), 400, "bad_value", "wav, mp3 or ogg"),
        ("", cd_wav(0.2, 5), 400, "bad_value", "wav, mp3 or ogg"),
        ("type=wav&name=x", cd_wav(0.2, 5), 400, "bad_query", "name"),
        ("type=wav", b"", 400, "bad_value", "empty"),
        ("type=wav", b"this is no audio at all, only text\n" * 100, 400, "refused", ""),
        ("type=mp3", os.urandom(20000), 400, "refused", ""),
        # More CD audio than the session may hold (1 MB): the store refuses it.
        ("type=wav", cd_wav(7, 11), 507, "insufficient_storage", "session too big"),
    ]
    for query, body, want, code, text in refusals:
        status, value = alice.call("POST", f"/api/v1/sessions/t/tracks?{query}", body=body, doc_path=TRACKS_PATH)
        assert (status, value["code"]) == (want, code), (query, len(body), value)
        assert text in value["error"], (query, value)
        assert (session_files(d), alice.listing("t")) == before, query

    # Cut off in the middle: fewer bytes than announced, then the client is gone.
    wav = cd_wav(2, 13)
    raw = socket.create_connection(("127.0.0.1", d.port), timeout=30)
    raw.sendall(f"POST /api/v1/sessions/t/tracks?type=wav HTTP/1.0\r\nAuthorization: {alice.auth}\r\n"
                f"Content-Length: {len(wav)}\r\n\r\n".encode() + wav[:len(wav) // 3])
    raw.close()
    wait_until(lambda: "track upload cut off" in d.log_text(), "the cut-off track in the log")
    wait_until(lambda: (session_files(d), alice.listing("t")) == before, "the partial track removed")

    # Nobody else reaches the session, neither another user nor an anonymous caller.
    for other in (Api(d, schemas, BOB), Api(d, schemas, None)):
        assert other.call("POST", "/api/v1/sessions/t/tracks?type=wav", body=wav,
                          expect=404)[1]["code"] == "not_found"
    assert (session_files(d), alice.listing("t")) == before
    # Audio jobs need audio tracks only.
    alice.call("POST", "/api/v1/sessions", body={"name": "empty"}, expect=201)
    for sid, text in [("files", "files besides"), ("empty", "no audio tracks")]:
        status, value = alice.call("POST", f"/api/v1/sessions/{sid}/jobs", body={"audio": True},
                                   doc_path="/api/v1/sessions/{id}/jobs")
        assert (status, value["code"]) == (400, "bad_value") and text in value["error"], (sid, value)

    # The dropped tracks left no gap and no bytes: the next one is number 2,
    # and the session still has room for it.
    assert post_track(alice, "t", cd_wav(1, 17), "wav")[1]["number"] == 2
    assert [t["number"] for t in alice.listing("t")["tracks"]] == [1, 2]
