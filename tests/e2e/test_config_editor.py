"""The web configuration editor: a post with the right password rewrites the
configuration file and a reload follows, or waits while a client is
connected; a wrong password or two different new passwords change nothing."""

import time

from test_reload import page, post


def settings_in_file(d):
    return d.read(d.config_file)


def warning_shown(d):
    return "Server Configuration Warning" in page(d, "/config/general.html")


def test_wrong_and_mismatched_passwords_change_nothing(burnerd_factory):
    d = burnerd_factory()
    password = d.editor_password()
    before = settings_in_file(d)
    stored = d.read(d.path("etc", "password"))
    answer = post(d, "/config/general.html", [("password", "not-" + password), ("maxOpenSessions", "4"),
                                              ("transferLimitMB", "123"), ("showUsers", "off")])
    # The page comes back with the reason beside the password field.
    assert '<font color="#FF0000">Invalid password</font>' in answer
    assert settings_in_file(d) == before
    assert not warning_shown(d)
    answer = post(d, "/config/password.html", [("password", password), ("newPassword", "first-new"),
                                               ("newPassword2", "second-new")])
    assert '<font color="#FF0000">Do not match</font>' in answer
    assert d.read(d.path("etc", "password")) == stored
    assert settings_in_file(d) == before
    # The note was for that answer only.
    assert "Do not match" not in page(d, "/config/password.html")

    # Equal new passwords replace the stored one: the old one is refused next.
    answer = post(d, "/config/password.html", [("password", password), ("newPassword", "first-new"),
                                               ("newPassword2", "first-new")])
    assert '<font color="#008000">OK</font>' in answer
    assert d.read(d.path("etc", "password")) != stored
    assert "first-new" not in d.read(d.path("etc", "password"))
    post(d, "/config/general.html", [("password", password), ("maxOpenSessions", "4"),
                                     ("transferLimitMB", "123"), ("showUsers", "off")])
    assert settings_in_file(d) == before
    post(d, "/config/general.html", [("password", "first-new"), ("maxOpenSessions", "4"),
                                     ("transferLimitMB", "123"), ("showUsers", "off")])
    assert "transferLimitMB" in settings_in_file(d)


def test_saved_form_waits_for_the_connected_client(burnerd_factory):
    d = burnerd_factory()
    password = d.editor_password()
    with d.connect(timeout=20) as s:
        s.sendall(b"BrnP\n")
        f = s.makefile("rb")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = f.readline()
            assert line, "the command session ended early"
            if line.startswith(b"OK"):
                break
        post(d, "/config/general.html", [("password", password), ("maxOpenSessions", "4"),
                                         ("transferLimitMB", "321"), ("showUsers", "off")])
        assert "transferLimitMB=321" in settings_in_file(d).replace(" ", "")
        text = page(d, "/config/general.html")
        assert "Server Configuration Warning" in text
        assert "Reload config pending" in text
        s.sendall(b"quit\n")
    # The reload runs once the client has gone.
    deadline = time.monotonic() + 20
    while warning_shown(d):
        assert time.monotonic() < deadline, "the pending reload never ran"
        time.sleep(0.1)
    assert d.log_text().count("Config::reload() started") >= 2
