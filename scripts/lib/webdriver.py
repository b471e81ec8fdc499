"""Headless Chromium driven through chromedriver's WebDriver protocol on a loopback port, for
the scripts and tests that use the server's pages as a person would.

Chromium must reach nothing but the loopback page: background services are switched off, and
every other address would go to a proxy port where nothing listens.
"""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
FLAGS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "chromium",
                          "loopback-flags.txt")
with open(FLAGS_FILE, encoding="utf-8") as flags:
    CHROMIUM_ARGS = [line.strip() for line in flags if line.startswith("--")]
WAIT = 20  # seconds for any one step


class Missing(Exception):
    """Chromium or chromedriver is not installed."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Browser:
    """One Chromium session: `with Browser(size, lang) as b: b.open(url) ...`."""

    def __init__(self, width=900, height=640, lang="en-US"):
        chromedriver = shutil.which("chromedriver")
        if not os.path.exists(CHROMIUM) or not chromedriver:
            raise Missing("chromium or chromedriver is not installed (scripts/setup installs them)")
        self.port = free_port()
        self.profile = tempfile.mkdtemp(prefix="dorv-chromium-")
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        self.args = CHROMIUM_ARGS + [f"--window-size={width},{height}", f"--lang={lang}",
                                     f"--user-data-dir={self.profile}"]
        self.prefs = {"intl.accept_languages": lang}
        self.driver = subprocess.Popen([chromedriver, f"--port={self.port}"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def __enter__(self):
        try:
            self._until(lambda: self._ready(), "chromedriver did not start")
            options = {"binary": CHROMIUM, "args": self.args, "prefs": self.prefs}
            created = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "browserName": "chrome", "goog:chromeOptions": options}}})
            self.session = created["sessionId"]
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.session:
            try:
                self.s("DELETE", "")
            except (OSError, RuntimeError):
                pass
            self.session = None
        self.driver.terminate()
        self.driver.wait(timeout=WAIT)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _ready(self):
        try:
            return self.call("GET", "/status").get("ready")
        except (OSError, RuntimeError):
            return False

    def _until(self, check, why, wait=WAIT):
        end = time.monotonic() + wait
        while True:
            value = check()
            if value:
                return value
            if time.monotonic() > end:
                raise RuntimeError(why)
            time.sleep(0.1)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                return json.loads(r.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:300]!r}") from None

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def open(self, url):
        self.s("POST", "/url", {"url": url})

    def url(self):
        return self.s("GET", "/url")

    def find(self, css, wait=WAIT):
        """The element, waiting for it to appear."""
        def found():
            try:
                return next(iter(self.s("POST", "/element", {"using": "css selector", "value": css}).values()))
            except RuntimeError:
                return None
        return self._until(found, f"no element {css} on {self.url()}", wait)

    def text(self, css):
        return self.s("GET", f"/element/{self.find(css)}/text")

    def _on(self, css, action, body):
        """An element action; a page that re-rendered the element meanwhile is asked again."""
        end = time.monotonic() + WAIT
        while True:
            try:
                return self.s("POST", f"/element/{self.find(css)}/{action}", body)
            except RuntimeError as e:
                if "stale element" not in str(e) or time.monotonic() > end:
                    raise
                time.sleep(0.05)

    def click(self, css):
        self._on(css, "click", {})

    def type(self, css, text):
        self._on(css, "value", {"text": text})

    def script(self, code, *args):
        return self.s("POST", "/execute/sync", {"script": code, "args": list(args)})

    def wait_for(self, code, why, *args, wait=WAIT):
        """Waits until the script returns something true; that value."""
        return self._until(lambda: self.script(code, *args), why, wait)

    def before_each_page(self, source):
        """Runs `source` in every page before its own scripts, as an embedding program's bridge."""
        self.s("POST", "/goog/cdp/execute", {"cmd": "Page.addScriptToEvaluateOnNewDocument",
                                             "params": {"source": source}})

    def resize(self, width, height):
        self.s("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        png = base64.b64decode(self.s("GET", "/screenshot"))
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
