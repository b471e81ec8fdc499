#!/usr/bin/env python3
"""Drives the web client as a person would, against a server with PC-A and PC-B of the account.

usage: client_in_browser.py SERVER TOKEN PC_A_DIR PC_B_DIR SHOTS
"""

import json
import os
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import webdriver  # noqa: E402

HOSTILE = '<img src=x onerror="document.title=\'owned\'">PC-Evil'
TEXT = "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';"
IS = "const e = document.querySelector(arguments[0]); return !!e && e.textContent === arguments[1];"
CONTAINS = ("const e = document.querySelector(arguments[0]); const t = e ? e.textContent : '';"
            "return t.includes(arguments[1]) ? t : null;")


def api(server, path, token=None, body=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(server + path, data=data, headers=headers, method="POST" if data else "GET")
    with urllib.request.urlopen(req, timeout=20) as r:
        return r.status, json.loads(r.read() or b"{}")


def step(what):
    print(f"-- {what}", flush=True)


class Page:
    def __init__(self, b, shots):
        self.b, self.shots = b, shots

    def text(self, css):
        return self.b.script(TEXT, css)

    def wait_text(self, css, want, wait=webdriver.WAIT):
        """Waits until the element's text contains `want`; the text."""
        try:
            return self.b.wait_for(CONTAINS, f"{css} never showed {want!r}", css, want, wait=wait)
        except RuntimeError:
            raise RuntimeError(f"{css} never showed {want!r}; it shows {self.text(css)!r}"
                               f" (problem: {self.text('#problem')!r})") from None

    def wait_is(self, css, want, wait=webdriver.WAIT):
        """Waits until the element's whole text is `want`."""
        try:
            self.b.wait_for(IS, "", css, want, wait=wait)
        except RuntimeError:
            raise RuntimeError(f"{css} never was {want!r}; it is {self.text(css)!r}") from None

    def choose(self, css, value):
        self.b.find(css)
        self.b.script("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
                      "s.dispatchEvent(new Event('change'));", css, value)

    def shot(self, name):
        self.b.screenshot(os.path.join(self.shots, name + ".png"))

    def no_markup_from_agents(self):
        found = self.b.script("return [document.images.length, document.querySelectorAll('[onerror]').length,"
                              " document.title];")
        assert found == [0, 0, "Linkvane"], f"agent text became markup: {found}"


def main(server, token, pc_a, pc_b, shots):
    _, state = api(server, "/api/state", token)
    ids = {m["name"]: m["id"] for m in state["machines"]}
    a, b_ = ids["PC-A"], ids["PC-B"]
    devices = {d["instance_id"]: d["busid"] for m in state["machines"] if m["id"] == a for d in m["devices"]}
    flash = "1-3"
    # The simulated loopback device (pid.codes 1209) and Dell keyboard (413C).
    loopback = next(busid for instance, busid in devices.items() if "VID_1209" in instance)
    keyboard = next(busid for instance, busid in devices.items() if "VID_413C" in instance)
    dev = lambda machine, busid: f'section.machine[data-id="{machine}"] li.device[data-busid="{busid}"]'

    step("inside the window program: the computer's claim signs its user in")
    with webdriver.Browser(1060, 720, "en-US") as b:
        # The bridge as the window program gives it: the claim the agent keeps in its data folder.
        claim = open(os.path.join(pc_b, "data", "claim")).read().strip()
        machine = json.load(open(os.path.join(pc_b, "data", "machine.json")))["machine"]
        answer = json.dumps({"claim": claim, "machine": machine})
        b.before_each_page("window.dorvNative = (command) => command === 'claim' ? Promise.resolve(%s)"
                           " : Promise.reject(new Error('unknown command'));" % json.dumps(answer))
        b.open(f"{server}/client?m={machine}&v=0-test")
        p = Page(b, shots)
        p.wait_text("#account", "demo")
        p.wait_text(f'section.machine[data-id="{machine}"] .this-computer', "this computer")

    with webdriver.Browser(1060, 720, "en-US") as b:
        p = Page(b, shots)
        step("sign in, this computer first")
        b.open(f"{server}/client?m={b_}&v=0-test")
        b.find("#token")
        p.shot("signin-en")
        b.type("#token", "dpt_not_a_token")
        b.click("#signin")
        p.wait_text("#signin-problem", "not accepted")
        b.script("document.querySelector('#token').value = ''")
        b.type("#token", token)
        b.click("#signin")
        b.wait_for("return document.querySelectorAll('section.machine li.device').length >= 6", "no devices shown")
        first = b.script("return document.querySelector('section.machine').dataset.id")
        assert first == b_, "PC-B (m=) is not first"
        p.wait_text(f'section.machine[data-id="{b_}"] .this-computer', "this computer")

        step("verdicts in plain words")
        p.wait_text(dev(a, keyboard) + " .verdict", "never shared")
        p.wait_text(dev(a, flash) + " .verdict", "can be shared")
        p.wait_text(dev(a, loopback) + " .verdict", "Settings to share it")
        assert not b.script("return document.querySelector(arguments[0] + ' .share')", dev(a, loopback))
        p.shot("computers-en")

        step("share the flash drive, connect it to PC-B")
        b.click(dev(a, flash) + " .share")
        p.wait_is(dev(a, flash) + " .verdict", "shared", wait=60)
        p.choose(dev(a, flash) + " .connect-target", b_)
        b.click(dev(a, flash) + " .connect")
        b.click("#tab-sessions")
        p.wait_text("li.session .session-state", "connected", wait=90)
        path = p.wait_text("li.session .session-path", "path:")
        print(f"session {path}")
        p.shot("sessions-en")
        b.click("#tab-computers")
        p.wait_text(dev(a, flash) + " .verdict", "in use by PC-B")

        step("disconnect")
        b.click("#tab-sessions")
        b.click("li.session .disconnect")
        b.wait_for("return !document.querySelector('li.session')", "the session stayed", wait=90)

        step("browse the drive and copy a folder")
        b.click("#tab-files")
        p.choose(".files-drive", f"{a}|{flash}")
        p.choose(".files-target", b_)
        b.click("#files-open")
        b.click('li.entry[data-name="E"] .folder')
        b.find('li.entry[data-name="reports"]')
        b.click('li.entry[data-name="reports"] .copy')
        b.find("li.job")
        done = b.wait_for("const j = document.querySelector('li.job.job-done progress');"
                          "return j ? [j.value, j.max] : null;", "the copy did not finish", wait=180)
        assert done[0] == done[1] and done[1] > 48 << 20, f"progress at the end: {done}"
        p.wait_text("li.job .job-text", "4 of 4 files")
        p.shot("files-en")

        step("confirm a pairing by ?pair=, its hostile name as text")
        _, started = api(server, "/v1/pair/start", body={"name": HOSTILE, "hw": "hw-evil", "os": "windows/amd64 10.0.19045"})
        b.open(f"{server}/client?pair={started['code']}")
        assert p.wait_text("#pair-name", "PC-Evil") == HOSTILE
        p.no_markup_from_agents()
        p.shot("pairing-en")
        b.click("#pair-confirm")
        p.wait_text("#pair-result", "added to your account")
        status, _ = api(server, f"/v1/pair/poll?poll={started['poll']}")
        assert status == 200, f"the pairing poll answered {status}"
        b.click("#tab-computers")
        b.wait_for("return [...document.querySelectorAll('.machine-name')].some(e => e.textContent === arguments[0])",
                   "the hostile computer is not listed by its name", HOSTILE)
        p.no_markup_from_agents()

        step("lenient policy: the loopback device shared by hand")
        b.click("#tab-settings")
        p.shot("settings-en")
        b.click("#set-lenient")
        p.wait_text("#set-status", "Saved")
        b.click("#tab-computers")
        p.wait_text(dev(a, loopback) + " .verdict", "share by hand")
        b.click(dev(a, loopback) + " .share-special")
        p.wait_text(dev(a, loopback) + " .verdict", "shared by hand", wait=90)

        step("the file session ends from its row")
        b.click("#tab-sessions")
        p.wait_text("li.session .session-title", "files of")
        b.click("li.session .disconnect")
        b.wait_for("return !document.querySelector('li.session')", "the file session stayed", wait=90)

        step("receiving off: PC-B refuses a connection")
        b.click("#tab-settings")
        b.click(f"#set-recv-off-{b_}")
        p.wait_text("#set-status", "Saved")
        b.click("#tab-computers")
        p.wait_text(f'section.machine[data-id="{b_}"] .notice', "receiving is off")
        p.choose(dev(a, flash) + " .connect-target", b_)
        b.click(dev(a, flash) + " .connect")
        b.click("#tab-sessions")
        p.wait_text("li.session.state-failed .session-state", "RECEIVE_OFF", wait=60)

        step("the same screens in Russian, and on a phone")
        p.choose("#lang", "ru")
        for tab in ("computers", "sessions", "files", "settings"):
            b.click(f"#tab-{tab}")
            b.find(f'#tab-{tab}[aria-selected="true"]')
            p.shot(f"{tab}-ru")
        p.wait_text("#tab-computers", "Компьютеры")
        _, second = api(server, "/v1/pair/start", body={"name": "PC-C", "hw": "hw-c", "os": "windows/amd64 10.0.22631"})
        b.open(f"{server}/client?pair={second['code']}")
        p.wait_text("#pair-confirm", "Добавить")
        p.shot("pairing-ru")
        b.click("#pair-refuse")
        p.wait_text("#pair-result", "не добавлен")
        b.resize(390, 844)
        b.click("#tab-computers")
        p.shot("computers-phone-ru")
        p.choose("#lang", "en")
        p.shot("computers-phone-en")
        b.resize(1060, 720)

        step("sign out")
        b.click("#signout")
        b.find("#token")
        p.choose("#lang", "ru")
        p.wait_text("#signin", "Войти")
        p.shot("signin-ru")
        b.open(f"{server}/client")
        b.find("#token")

        step("a link with the token in its fragment signs in and leaves the address bar")
        b.open(f"{server}/client#token={token}")
        p.wait_text("#account", "demo")
        assert b.script("return location.hash") == "", "the token stayed in the address"
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 6:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
