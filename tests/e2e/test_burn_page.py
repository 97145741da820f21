"""The upload-and-burn page (/burn.html) in a real browser: headless Chromium
driven by chromium-driver through python3-selenium. A real login, a folder
whose names have blanks, percent signs and accented letters chosen through
the page's folder input, the tree and its total checked against the medium,
a selection too large for a CD refused on the page before anything is sent,
the page in German, and a burn onto a virtual CD followed on the page to its
end, the disc then holding exactly the uploaded files; an audio CD from a
track list put in order with the keyboard, its tracks on the disc in that
order. Screenshots of the
main states go to the test's tmp path; the browser's console stays free of
errors."""

import os
import shutil
import subprocess
import time

import pytest

from conftest import BUILD
from test_api_auth import basic, request
from test_api_tracks import audio_blocks, cd_wav, sox_audio
from test_burn import (FAST, ONE_CD_WRITER, WAIT_LIMIT, iso_file, iso_listing, new_session, session, upload,
                       written_images)
from test_client_daemon import add_account

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:  # pragma: no cover - the package list installs it
    webdriver = None

pytestmark = pytest.mark.skipif(
    CHROMIUM is None or DRIVER is None or webdriver is None,
    reason="the browser test needs chromium, chromium-driver and python3-selenium")

USER, PASSWORD = "carla", "disc-Pw 7%"
# Names a browser, the percent-encoding of the API and ISO 9660 with Rock
# Ridge all have to carry unchanged.
FOLDER = {
    "Fotos 2026/Strand und Meer.txt": b"sand and sea\n" * 50,
    "Fotos 2026/100% Sommer.txt": b"one hundred percent\n",
    "Fotos 2026/Caf\u00e9 M\u00fcller/cr\u00e8me br\u00fbl\u00e9e.bin": os.urandom(70000),
    "Fotos 2026/leer.txt": b"",
}
PAGE_LIMIT = 30


def make_folder(tmp_path, files):
    top = tmp_path / "upload"
    for rel, data in files.items():
        p = top / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    return top / "Fotos 2026"


def browser(tmp_path, lang="en", script=True):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1200,1400",
                f"--lang={lang}", f"--user-data-dir={tmp_path / ('profile-' + lang + str(script))}"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    prefs = {"intl.accept_languages": lang}
    if not script:
        prefs["profile.managed_default_content_settings.javascript"] = 2
    options.add_experimental_option("prefs", prefs)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.set_page_load_timeout(PAGE_LIMIT)
    driver.set_script_timeout(PAGE_LIMIT)
    return driver


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def shot(driver, tmp_path, name):
    path = tmp_path / f"burn-page-{name}.png"
    driver.save_screenshot(str(path))
    assert path.stat().st_size > 0


def wait_for(driver, predicate, what, limit=PAGE_LIMIT):
    try:
        # An element read while the browser replaces the page (a form's answer
        # arriving) is stale: look again at the next poll.
        return WebDriverWait(driver, limit, poll_frequency=0.1,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)
                             ).until(lambda d: predicate(d))
    except Exception:
        raise AssertionError(f"{what}: not seen; page: {driver.find_element(By.TAG_NAME, 'main').text[:3000]}")


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def requested(driver, part):
    """The page's requests (the browser's resource timing) whose URL holds part."""
    return driver.execute_script(
        "var part = arguments[0];"
        "return performance.getEntriesByType('resource').map(function (e) { return e.name; })"
        ".filter(function (n) { return n.indexOf(part) >= 0; });", part)


def log_in(driver):
    driver.find_element(By.ID, "b-user").send_keys(USER)
    driver.find_element(By.ID, "b-password").send_keys(PASSWORD)
    driver.find_element(By.ID, "b-login").click()
    wait_for(driver, lambda d: USER in text(d, "who"), "the login")


def choose_folder(driver, folder):
    driver.find_element(By.ID, "b-folder").send_keys(str(folder))
    wait_for(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#tree li.file")) == len(FOLDER),
             "the chosen files")


def line_speed(driver, upload_bytes_per_second):
    """Chromium's network emulation: a line of that upload speed, or none (0)."""
    if upload_bytes_per_second == 0:
        driver.set_network_conditions(offline=True, latency=0, download_throughput=0, upload_throughput=0)
    else:
        driver.set_network_conditions(offline=False, latency=5, download_throughput=1 << 20,
                                      upload_throughput=upload_bytes_per_second)


def resumed_on_a_fast_line(driver, resume):
    """The line back and fast, Resume pressed: the job burns to its end, and
    Chromium logged only the requests the lost line failed."""
    driver.set_network_conditions(offline=False, latency=0, download_throughput=1 << 24, upload_throughput=1 << 24)
    resume.click()
    burnt_to_the_end(driver)
    assert [e for e in console_errors(driver) if "ERR_INTERNET_DISCONNECTED" not in e["message"]] == []


def page_with_folder(d, tmp_path):
    """A browser on the burn page, logged in, with FOLDER chosen over a blank CD."""
    d.simdrive("insert", 0, "CD-R")
    folder = make_folder(tmp_path, FOLDER)
    driver = browser(tmp_path)
    try:
        driver.get(f"http://127.0.0.1:{d.port}/burn.html")
        log_in(driver)
        choose_folder(driver, folder)
    except BaseException:
        driver.quit()
        raise
    return driver


def lost_and_offered_resume(driver):
    """The page tells the lost connection and moves the focus to Resume."""
    wait_for(driver, lambda dr: "connection to the server was lost" in text(dr, "error"), "the lost connection")
    resume = driver.find_element(By.ID, "b-resume")
    assert resume.is_displayed()
    assert driver.switch_to.active_element == resume
    return resume


def burnt_to_the_end(driver):
    wait_for(driver, lambda dr: text(dr, "j-state") in ("done", "failed", "cancelled"), "the job's end",
             limit=WAIT_LIMIT)
    assert text(driver, "j-state") == "done", text(driver, "j-messages")
    assert text(driver, "error") == ""


@pytest.fixture
def page_daemon(burnerd_factory):
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER,
                        settings={"anonymousUse": "off", "ejectOnReservation": "off", "ejectOnDone": "off"})
    d.wait_for_log("writers = 1")
    add_account(d, USER, PASSWORD)
    return d


def test_login_tree_refusal_before_upload_and_german(page_daemon, tmp_path):
    d = page_daemon
    url = f"http://127.0.0.1:{d.port}/burn.html"
    folder = make_folder(tmp_path, FOLDER)
    driver = browser(tmp_path)
    try:
        driver.get(url)
        assert driver.find_element(By.TAG_NAME, "h1").text == "Burn a disc"
        # Anonymous use is off here, and the page says so.
        wait_for(driver, lambda d: "Log in with your account" in text(d, "who"), "the caller's line")
        assert driver.find_element(By.ID, "plain").is_displayed() is False
        media = [o.get_attribute("value") for o in Select(driver.find_element(By.ID, "b-medium")).options]
        assert media[:2] == ["CD-R", "CD-RW"], media
        shot(driver, tmp_path, "start")

        log_in(driver)
        assert driver.switch_to.active_element.get_attribute("id") == "h-files"
        choose_folder(driver, folder)
        tree = text(driver, "tree")
        for name in ("Fotos 2026/", "Strand und Meer.txt", "100% Sommer.txt", "Caf\u00e9 M\u00fcller/",
                     "cr\u00e8me br\u00fbl\u00e9e.bin", "leer.txt", "68.4 KB", "0 B"):
            assert name in tree, (name, tree)
        total = sum(len(v) for v in FOLDER.values())
        fit = text(driver, "fit")
        assert fit.startswith(f"Total: {total / 1024:.1f} KB (4), fits on CD-R"), fit
        shot(driver, tmp_path, "chosen")

        # One file larger than an 80-minute CD but within the session limit:
        # refused on the page, and nothing goes to the server.
        big = tmp_path / "big" / "film.iso"
        big.parent.mkdir()
        with open(big, "wb") as f:
            f.truncate(750 * 1024 * 1024)
        driver.find_element(By.ID, "b-files").send_keys(str(big))
        wait_for(driver, lambda d: "too large for CD-R" in text(d, "fit"), "the refusal of the medium")
        driver.find_element(By.ID, "b-burn").click()
        wait_for(driver, lambda d: "too large for CD-R" in text(d, "error"), "the refusal on burning")
        assert text(driver, "b-total-text") == ""
        assert requested(driver, "/api/v1/sessions") == []
        shot(driver, tmp_path, "refused")
        # The writer takes CDs only, so no DVD is offered to move to.
        assert "DVD-R" not in [o.get_attribute("value")
                               for o in Select(driver.find_element(By.ID, "b-medium")).options]
        driver.find_element(By.ID, "b-clear").click()
        assert text(driver, "fit").startswith("Total: 0 B (0), fits on CD-R"), text(driver, "fit")
        assert console_errors(driver) == []
    finally:
        driver.quit()

    de = browser(tmp_path, "de")
    try:
        de.get(url)
        assert de.find_element(By.TAG_NAME, "h1").text == "Eine Disc brennen"
        wait_for(de, lambda d: "Melden Sie sich mit Ihrem Konto an" in text(d, "who"), "the German caller's line")
        assert de.find_element(By.ID, "b-burn").text == "Hochladen und brennen"
        choose_folder(de, folder)
        assert text(de, "fit").startswith("Insgesamt: "), text(de, "fit")
        assert "passt auf CD-R" in text(de, "fit")
        shot(de, tmp_path, "german")
        # The track list speaks German too.
        de.find_element(By.ID, "b-kind-audio").click()
        assert text(de, "h-tracks") == "Audiotitel"
        wav = tmp_path / "Lied.wav"
        wav.write_bytes(cd_wav(1, 3))
        de.find_element(By.ID, "b-tracks").send_keys(str(wav))
        wait_for(de, lambda d: "Spielzeit 0:01 von den 80 Minuten einer CD" in text(d, "tfit"), "the German time")
        labels = [b.get_attribute("aria-label") for b in de.find_elements(By.CSS_SELECTOR, "#tracklist button")]
        assert labels == ["Nach oben: Lied.wav", "Nach unten: Lied.wav", "Entfernen: Lied.wav"], labels
        assert console_errors(de) == []
    finally:
        de.quit()


def test_burn_from_the_page_onto_a_virtual_cd(page_daemon, tmp_path):
    d = page_daemon
    driver = page_with_folder(d, tmp_path)
    try:
        # Fixation long enough to be seen on the page.
        d.simdrive("fault", 0, "slowfix", "--param", "60", "--count", "1")
        driver.find_element(By.ID, "b-volume").send_keys("SOMMER")
        driver.find_element(By.ID, "b-burn").click()
        seen = set()

        def follow(drv):
            state = text(drv, "j-state") if drv.find_element(By.ID, "job").is_displayed() else ""
            if state:
                seen.add(state)
            if drv.find_element(By.ID, "j-percent").text:
                seen.add("percent")
            if state in ("writing", "fixating") and "shot" not in seen:
                seen.add("shot")
                shot(drv, tmp_path, "burning")
            return state in ("done", "failed", "cancelled")

        wait_for(driver, follow, "the job's end", limit=WAIT_LIMIT)
        assert text(driver, "j-state") == "done", (seen, text(driver, "j-messages"), text(driver, "j-result"))
        assert text(driver, "b-total-text").startswith("100 %")
        assert {"fixating", "percent"} <= seen, seen
        assert all(int(float(b.get_attribute("value"))) == 100
                   for b in driver.find_elements(By.CSS_SELECTOR, "#tree progress"))
        shot(driver, tmp_path, "done")
        driver.find_element(By.ID, "b-jobs").click()
        wait_for(driver, lambda dr: "done" in text(dr, "jobs-rows"), "the job list")
        assert console_errors(driver) == []
    finally:
        driver.quit()

    image = d.simdrive("image", 0).strip()
    listing = {l for l in iso_listing(image) if l}
    folders = {"/" + rel.rsplit("/", i)[0] for rel in FOLDER for i in range(1, rel.count("/") + 1)}
    assert listing - folders == {"/" + rel for rel in FOLDER}, listing
    for rel, data in FOLDER.items():
        assert iso_file(image, "/" + rel) == data, rel


def test_plain_form_without_javascript(page_daemon, tmp_path):
    d = page_daemon
    d.simdrive("insert", 0, "CD-R")
    files = {"Strand und Meer.txt": b"sand\n" * 30, "100% Sommer.txt": b"summer\n"}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    driver = browser(tmp_path, script=False)
    try:
        driver.get(f"http://127.0.0.1:{d.port}/burn.html")
        assert driver.find_element(By.ID, "plain").is_displayed()
        assert not driver.find_element(By.ID, "burn").is_displayed()
        driver.find_element(By.ID, "p-user").send_keys(USER)
        driver.find_element(By.ID, "p-password").send_keys(PASSWORD)
        driver.find_element(By.ID, "p-files").send_keys("\n".join(str(tmp_path / n) for n in files))
        shot(driver, tmp_path, "plain-form")
        driver.find_element(By.CSS_SELECTOR, "#plain button[type=submit]").click()
        wait_for(driver, lambda dr: "your job is" in dr.find_element(By.TAG_NAME, "main").text, "the answer page")
        job = driver.find_element(By.CSS_SELECTOR, "main strong").text
        shot(driver, tmp_path, "plain-answer")
        assert console_errors(driver) == []
    finally:
        driver.quit()
    deadline = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < deadline:
        status, _, j = request(d, f"/api/v1/jobs/{job}", basic(USER, PASSWORD))
        assert status == 200, j
        if j["state"] in ("done", "failed", "cancelled"):
            break
        time.sleep(0.3)
    assert j["state"] == "done", j
    image = d.simdrive("image", 0).strip()
    assert {l for l in iso_listing(image) if l} == {"/" + n for n in files}


def test_anonymous_burn_where_anonymous_use_is_on(burnerd_factory, tmp_path):
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER,
                        settings={"anonymousUse": "on", "ejectOnReservation": "off", "ejectOnDone": "off"})
    d.wait_for_log("writers = 1")
    add_account(d, USER, PASSWORD)
    d.simdrive("insert", 0, "CD-R")
    (tmp_path / "note.txt").write_bytes(b"note\n")
    driver = browser(tmp_path)
    try:
        driver.get(f"http://127.0.0.1:{d.port}/burn.html")
        wait_for(driver, lambda dr: "allows anonymous use" in text(dr, "who"), "the anonymous line")
        driver.find_element(By.ID, "b-files").send_keys(str(tmp_path / "note.txt"))
        driver.find_element(By.ID, "b-burn").click()
        # Without logging in: the session is an anonymous one of its own.
        wait_for(driver, lambda dr: text(dr, "j-state") in ("done", "failed", "cancelled"), "the job's end",
                 limit=WAIT_LIMIT)
        assert text(driver, "j-state") == "done", (text(driver, "j-messages"), text(driver, "error"))
        assert text(driver, "error") == ""
        shot(driver, tmp_path, "anonymous-done")
        # A wrong password is told as such, without the browser's own login prompt.
        driver.find_element(By.ID, "b-user").send_keys(USER)
        driver.find_element(By.ID, "b-password").send_keys("wrong")
        driver.find_element(By.ID, "b-login").click()
        wait_for(driver, lambda dr: text(dr, "error") == "Wrong user name or password.", "the wrong login")
        assert "allows anonymous use" in text(driver, "who")
        # The refused requests themselves are the only errors the browser logs.
        assert [e for e in console_errors(driver) if "401" not in e["message"]] == []
    finally:
        driver.quit()
    image = d.simdrive("image", 0).strip()
    assert iso_file(image, "/note.txt") == b"note\n"
    # The session's name is its key: it does not become the disc's label.
    info = subprocess.run(["isoinfo", "-d", "-i", image], capture_output=True, text=True, timeout=60).stdout
    volume = [l for l in info.splitlines() if l.startswith("Volume id:")]
    assert volume and "anon" not in volume[0], info


def test_queue_rank_while_another_job_holds_the_writer(burnerd_factory, tmp_path):
    # The first job is an anonymous command client's.
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER, settings={"anonymousUse": "on"})
    d.wait_for_log("writers = 1")
    add_account(d, USER, PASSWORD)
    d.simdrive("autoloader", 0, "on", "--close", "1")
    d.simdrive("stack", 0, "CD-R", 2)
    d.simdrive("fault", 0, "slowfix", "--param", "80", "--count", "1")
    folder = make_folder(tmp_path, FOLDER)
    first = session(d)
    try:
        new_session(first)
        assert upload(first, "putFile first.txt 6 644 1000000", b"first\n") == ["OK file stored"]
        first.send("burnSession")
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            _, _, w = request(d, "/api/v1/writers")
            if w["writers"][0]["state"] in ("writing", "fixating"):
                break
            time.sleep(0.1)
        driver = browser(tmp_path)
        try:
            driver.get(f"http://127.0.0.1:{d.port}/burn.html")
            log_in(driver)
            choose_folder(driver, folder)
            driver.find_element(By.ID, "b-burn").click()
            wait_for(driver, lambda dr: text(dr, "j-queue") == "1", "one job before ours", limit=WAIT_LIMIT)
            shot(driver, tmp_path, "queued")
            wait_for(driver, lambda dr: text(dr, "j-state") in ("done", "failed"), "the job's end", limit=WAIT_LIMIT)
            assert text(driver, "j-state") == "done", text(driver, "j-messages")
            assert text(driver, "j-queue") == ""
            assert console_errors(driver) == []
        finally:
            driver.quit()
    finally:
        first.close()
    ours = [i for i in written_images(d) if "/Fotos 2026/leer.txt" in iso_listing(i)]
    assert len(ours) == 1, written_images(d)


def test_upload_resumed_after_the_connection_was_lost(page_daemon, tmp_path):
    d = page_daemon
    driver = page_with_folder(d, tmp_path)
    try:
        # A slow line, so the upload is still going when it drops.
        line_speed(driver, 16 * 1024)
        driver.find_element(By.ID, "b-burn").click()
        wait_for(driver, lambda dr: any(int(float(b.get_attribute("value"))) == 100
                                        for b in dr.find_elements(By.CSS_SELECTOR, "#tree progress")),
                 "a first file uploaded")
        # The browser's requests fail from here on, wherever their bytes were;
        # what the session holds whole decides what the resumed upload sends.
        line_speed(driver, 0)
        resume = lost_and_offered_resume(driver)
        shot(driver, tmp_path, "connection-lost")
        resumed_on_a_fast_line(driver, resume)
    finally:
        driver.quit()
    image = d.simdrive("image", 0).strip()
    listing = {l for l in iso_listing(image) if l}
    folders = {"/" + rel.rsplit("/", i)[0] for rel in FOLDER for i in range(1, rel.count("/") + 1)}
    assert listing - folders == {"/" + rel for rel in FOLDER}, listing
    for rel, data in FOLDER.items():
        assert iso_file(image, "/" + rel) == data, rel


# The page's fetch, wrapped so that the first job submission is lost: before
# it reaches the server, or after the server made the job.
LOSE_SUBMISSION = """
var when = arguments[0], real = window.fetch, lost = false;
window.fetch = function (url, init) {
  if (!lost && init && init.method === "POST" && String(url).slice(-5) === "/jobs") {
    lost = true;
    if (when === "before") return Promise.reject(new TypeError("Failed to fetch"));
    return real.apply(this, arguments).then(function () { throw new TypeError("Failed to fetch"); });
  }
  return real.apply(this, arguments);
};
"""


@pytest.mark.parametrize("when", ["before", "after"])
def test_submission_lost_is_resumed_without_a_second_job(page_daemon, tmp_path, when):
    d = page_daemon
    driver = page_with_folder(d, tmp_path)
    try:
        driver.execute_script(LOSE_SUBMISSION, when)
        driver.find_element(By.ID, "b-burn").click()
        lost_and_offered_resume(driver).click()
        burnt_to_the_end(driver)
        assert console_errors(driver) == []
    finally:
        driver.quit()
    _, _, jobs = request(d, "/api/v1/jobs", authorization=basic(USER, PASSWORD))
    assert len([j for j in jobs["jobs"] if j["kind"] == "burn"]) == 1, jobs
    assert len(written_images(d)) == 1, written_images(d)


def test_full_spool_is_told_in_words(burnerd_factory, tmp_path):
    # The page's own check passes (the session may hold 10 MB); the store,
    # which holds 1 MB in all, refuses the file while it arrives.
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER,
                        settings={"anonymousUse": "off", "maxMBytesInSpoolDir": "1", "maxMBytesPerSession": "10"})
    d.wait_for_log("writers = 1")
    add_account(d, USER, PASSWORD)
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(3 * 1024 * 1024))
    driver = browser(tmp_path)
    try:
        driver.get(f"http://127.0.0.1:{d.port}/burn.html")
        log_in(driver)
        driver.find_element(By.ID, "b-files").send_keys(str(big))
        wait_for(driver, lambda dr: "fits on CD-R" in text(dr, "fit"), "the page's check")
        driver.find_element(By.ID, "b-burn").click()
        wait_for(driver, lambda dr: "no room for these files" in text(dr, "error"), "the full spool", limit=WAIT_LIMIT)
        assert "(" in text(driver, "error")  # the store's own words follow
        bar = driver.find_element(By.CSS_SELECTOR, "#tree progress")
        assert int(float(bar.get_attribute("value"))) == 0
        assert not driver.find_element(By.ID, "job").is_displayed()
        assert driver.find_element(By.ID, "b-burn").is_enabled()
        shot(driver, tmp_path, "spool-full")
        assert [e for e in console_errors(driver) if "507" not in e["message"]] == []
    finally:
        driver.quit()


def test_audio_cd_from_a_track_list_ordered_with_the_keyboard(burnerd_factory, tmp_path):
    d = burnerd_factory(env=FAST, drives=ONE_CD_WRITER,
                        settings={"anonymousUse": "off", "ejectOnReservation": "off", "ejectOnDone": "off",
                                  "MP3decoding": "on"})
    d.wait_for_log("writers = 1")
    add_account(d, USER, PASSWORD)
    d.simdrive("insert", 0, "CD-R")
    # Lengths of their own, so the disc's tracks show their order.
    chosen = {"Eins.wav": cd_wav(3, 7), "Zwei.mp3": sox_audio(tmp_path, "Zwei.mp3", 1),
              "Drei.wav": cd_wav(2, 13)}
    for name, data in chosen.items():
        (tmp_path / name).write_bytes(data)
    # 81 minutes of CD audio, as its header says (a sparse file): longer than a CD plays.
    long_data = 81 * 60 * 176400
    with open(tmp_path / "extra.wav", "wb") as f:
        f.write(cd_wav(0, 1)[:40] + long_data.to_bytes(4, "little"))
        f.truncate(44 + long_data)
    driver = browser(tmp_path)
    try:
        driver.get(f"http://127.0.0.1:{d.port}/burn.html")
        log_in(driver)
        driver.find_element(By.ID, "b-kind-audio").send_keys(Keys.SPACE)
        wait_for(driver, lambda dr: dr.find_element(By.ID, "tracks-part").is_displayed(), "the track list")
        assert not driver.find_element(By.ID, "files-part").is_displayed()
        enabled = [o.get_attribute("value") for o in Select(driver.find_element(By.ID, "b-medium")).options
                   if o.is_enabled()]
        assert enabled == ["CD-R", "CD-RW"], enabled
        assert not driver.find_element(By.ID, "b-volume").is_enabled()
        names = list(chosen) + ["extra.wav"]
        driver.find_element(By.ID, "b-tracks").send_keys("\n".join(str(tmp_path / n) for n in names))

        def order(dr):
            return [li.text.split(" ")[0] for li in dr.find_elements(By.CSS_SELECTOR, "#tracklist li")]

        wait_for(driver, lambda dr: order(dr) == names, "the chosen tracks")
        # The WAV tracks' playing time is read from their headers before
        # anything is sent: too long for a CD, refused on the page.
        wait_for(driver, lambda dr: "81:05: longer than a CD plays" in text(dr, "tfit"), "the refusal of the time")
        assert "MP3 and Ogg" in text(driver, "tfit")
        driver.find_element(By.ID, "b-burn").click()
        wait_for(driver, lambda dr: "longer than a CD plays" in text(dr, "error"), "the refusal on burning")
        assert requested(driver, "/api/v1/sessions") == []

        def press(label, key=Keys.ENTER):
            driver.find_element(By.CSS_SELECTOR, f"#tracklist button[aria-label='{label}']").send_keys(key)

        def focused():
            return driver.switch_to.active_element.get_attribute("aria-label")

        # Down twice from the keyboard: the focus stays on the moved track's button.
        press("Move down: Eins.wav")
        assert order(driver) == ["Zwei.mp3", "Eins.wav", "Drei.wav", "extra.wav"]
        assert focused() == "Move down: Eins.wav"
        assert text(driver, "live") == "Eins.wav is now track 2 / 4"
        press("Move down: Eins.wav", Keys.SPACE)
        assert order(driver) == ["Zwei.mp3", "Drei.wav", "Eins.wav", "extra.wav"]
        # Up to the top: its up button is then disabled, and the focus moves beside it.
        press("Move up: Drei.wav")
        assert order(driver) == ["Drei.wav", "Zwei.mp3", "Eins.wav", "extra.wav"]
        assert focused() == "Move down: Drei.wav"
        press("Remove: extra.wav")
        assert order(driver) == ["Drei.wav", "Zwei.mp3", "Eins.wav"]
        assert focused() == "Remove: Eins.wav"
        assert text(driver, "live") == "extra.wav removed"
        fit = text(driver, "tfit")
        assert "playing time 0:05 of the 80 minutes of a CD (" in fit and "longer" not in fit, fit
        assert [li.text.split(" ")[0] for li in driver.find_elements(By.CSS_SELECTOR, "ol#tracklist > li")] == \
            ["Drei.wav", "Zwei.mp3", "Eins.wav"]
        shot(driver, tmp_path, "tracks")

        driver.find_element(By.ID, "b-burn").click()
        wait_for(driver, lambda dr: text(dr, "j-state") in ("done", "failed", "cancelled"), "the job's end",
                 limit=WAIT_LIMIT)
        assert text(driver, "j-state") == "done", (text(driver, "j-messages"), text(driver, "error"))
        assert all(int(float(b.get_attribute("value"))) == 100
                   for b in driver.find_elements(By.CSS_SELECTOR, "#tracklist progress"))
        # The server's answer gave the MP3 track its time.
        assert "0:01" in driver.find_elements(By.CSS_SELECTOR, "#tracklist li")[1].text
        shot(driver, tmp_path, "audio-done")
        assert console_errors(driver) == []
    finally:
        driver.quit()
    blocks = audio_blocks(d)
    assert [k for k, _ in blocks] == ["audio"] * 3, blocks
    # 75 blocks a second: Drei (2 s), Zwei (1 s), Eins (3 s), as ordered on the page.
    assert [round(b / 75) for _, b in blocks] == [2, 1, 3], blocks
    tool = os.path.join(BUILD, "simdrives", "simdrive")
    first = subprocess.run([tool, "read", "0", "--track", "1"], env=d.env, capture_output=True, timeout=30).stdout
    assert first[:len(chosen["Drei.wav"]) - 44] == chosen["Drei.wav"][44:]


THREE_TRACKS = {"a.wav": cd_wav(1, 3), "b.wav": cd_wav(2, 5), "c.wav": cd_wav(3, 9)}


def page_with_three_tracks(d, tmp_path, script=None):
    """A browser on the burn page, logged in, with THREE_TRACKS chosen for an
    audio CD over a blank CD-R; script runs in the page before the choice."""
    d.simdrive("insert", 0, "CD-R")
    for name, data in THREE_TRACKS.items():
        (tmp_path / name).write_bytes(data)
    driver = browser(tmp_path)
    try:
        driver.get(f"http://127.0.0.1:{d.port}/burn.html")
        log_in(driver)
        if script:
            driver.execute_script(script)
        driver.find_element(By.ID, "b-kind-audio").click()
        driver.find_element(By.ID, "b-tracks").send_keys("\n".join(str(tmp_path / n) for n in THREE_TRACKS))
        wait_for(driver, lambda dr: "playing time 0:06" in text(dr, "tfit"), "the chosen tracks")
    except BaseException:
        driver.quit()
        raise
    return driver


def test_audio_upload_resumed_after_the_connection_was_lost(page_daemon, tmp_path):
    d = page_daemon
    chosen = THREE_TRACKS
    driver = page_with_three_tracks(d, tmp_path)
    try:
        # A slow line, so the second track is still on its way when it drops.
        line_speed(driver, 64 * 1024)
        driver.find_element(By.ID, "b-burn").click()
        wait_for(driver, lambda dr: int(float(dr.find_elements(By.CSS_SELECTOR, "#tracklist progress")[0]
                                              .get_attribute("value"))) == 100, "the first track uploaded")
        line_speed(driver, 0)
        resume = lost_and_offered_resume(driver)
        # The order stays as it was sent while the upload waits.
        driver.find_element(By.CSS_SELECTOR, "#tracklist button[aria-label='Move up: c.wav']").click()
        assert [li.text.split(" ")[0] for li in driver.find_elements(By.CSS_SELECTOR, "#tracklist li")] == \
            list(chosen)
        resumed_on_a_fast_line(driver, resume)
    finally:
        driver.quit()
    # Each track once, in the chosen order: none lost, none twice.
    blocks = audio_blocks(d)
    assert [round(b / 75) for k, b in blocks if k == "audio"] == [1, 2, 3], blocks


# The page's XMLHttpRequest, wrapped so that the answer to the second track
# is lost after the server stored it.
LOSE_SECOND_TRACK_ANSWER = """
var open = XMLHttpRequest.prototype.open, send = XMLHttpRequest.prototype.send, tracks = 0;
XMLHttpRequest.prototype.open = function (method, url) { this.lostUrl = String(url); return open.apply(this, arguments); };
XMLHttpRequest.prototype.send = function () {
  var xhr = this;
  if (xhr.lostUrl.indexOf("/tracks?") >= 0 && ++tracks === 2) {
    xhr.onload = function () { xhr.onerror(); };
  }
  return send.apply(this, arguments);
};
"""


def test_audio_track_stored_while_its_answer_was_lost_is_not_sent_twice(page_daemon, tmp_path):
    d = page_daemon
    driver = page_with_three_tracks(d, tmp_path, LOSE_SECOND_TRACK_ANSWER)
    try:
        driver.find_element(By.ID, "b-burn").click()
        resume = lost_and_offered_resume(driver)
        resume.click()
        burnt_to_the_end(driver)
        assert console_errors(driver) == []
    finally:
        driver.quit()
    # The session held b.wav already: it is not sent again.
    blocks = audio_blocks(d)
    assert [round(b / 75) for k, b in blocks if k == "audio"] == [1, 2, 3], blocks
