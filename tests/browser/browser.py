"""The shared launcher of the browser tests.

It runs the built server binary in a scratch working directory with a stand-in Bot API on loopback, and drives
Debian's headless Chromium through chromium-driver and python3-selenium. Any browser test imports it:

    import browser
    with browser.FakeBotApi() as bot, browser.Site(binary, source_dir, bot=bot) as site, \\
            browser.Browser(out_dir) as b:
        b.open(site.url("/contact"))
        assert not b.problems()          # console errors and failed requests since the last call
        assert not b.axe()               # axe-core's violations on the page as it stands
        b.screenshot("contact-375")

`Site` copies templates/ and static/ from the source tree (or takes a templates directory of the caller's),
starts the binary on a free port and stops it with SIGTERM; a sanitizer's report in its standard error fails
`Site.check_log`. With `tls=True` it also serves HTTPS, with a certificate for localhost made at the start
(`Site.spki` is its key's hash, which `Browser` can be told to trust), and its `url` is the HTTPS one. `Browser` raises `Unavailable` when Chromium, its driver or Selenium is missing or the
browser won't start: a test script then ends with `SKIP` (77), which CTest reports as skipped.
`html_validate` runs html-validate over served HTML. The npm packages (axe-core, html-validate) come from
tests/browser/package-lock.json, installed by `scripts/install-deps.sh test` into tests/browser/node_modules
(or the directory SITE_NODE_MODULES names).
"""

import base64
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

SKIP = 77  # the exit status CTest is told means "skipped"

HERE = Path(__file__).resolve().parent
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# Waits are generous: the suites also run with sanitizers on a busy two-core machine.
START_TIMEOUT = 20.0
PAGE_TIMEOUT = 30.0
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:")


class Unavailable(Exception):
    """The browser (or a tool the test needs) can't run here; the test is skipped, saying why."""


def node_modules():
    return Path(os.environ.get("SITE_NODE_MODULES") or HERE / "node_modules")


def require_checkers():
    """Raises Unavailable unless axe-core, html-validate and node are installed."""
    for package in ("axe-core/axe.min.js", "html-validate/bin/html-validate.mjs"):
        if not (node_modules() / package).is_file():
            raise Unavailable("%s is not installed in %s (scripts/install-deps.sh test)" % (package, node_modules()))
    if not (shutil.which("node") or shutil.which("nodejs")):
        raise Unavailable("node is missing (scripts/install-deps.sh test)")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeBotApi:
    """A stand-in Bot API on 127.0.0.1 that answers every POST with 200 {"ok":true}, or refuses it once told to
    (refuse()), and keeps what it got."""

    def __init__(self):
        self._lock = threading.Lock()
        self._received = []  # (path, decoded JSON body)
        self._refusing = False
        api = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                with api._lock:
                    api._received.append((self.path, json.loads(body or b"null")))
                    refusing = api._refusing
                answer = b'{"ok":false,"error_code":400,"description":"Bad Request"}' if refusing else b'{"ok":true}'
                self.send_response(400 if refusing else 200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()

    def url(self):
        return "http://127.0.0.1:%d" % self._server.server_address[1]

    def refuse(self, refusing=True):
        """Makes the following calls fail with 400, as the Bot API answers a chat it can't send to; or, with
        False, succeed again."""
        with self._lock:
            self._refusing = refusing

    def received(self):
        """Every request so far, as (path, JSON body) pairs."""
        with self._lock:
            return list(self._received)

    def wait_for(self, count, timeout=10.0):
        """True once `count` requests have arrived; False when they don't within `timeout` seconds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.received()) >= count:
                return True
            time.sleep(0.05)
        return False


class Site:
    """The server binary serving the site from a scratch working directory on a free loopback port."""

    BOT_TOKEN = "123456:browser-test-token"
    CHAT_ID = "-1001234"

    def __init__(self, binary, source_dir, bot=None, templates_dir=None, env=None, tls=False):
        self.binary = Path(binary).resolve()
        self.source_dir = Path(source_dir).resolve()
        self.bot = bot
        self.templates_dir = Path(templates_dir) if templates_dir else self.source_dir / "templates"
        self.extra_env = env or {}
        self.tls = tls
        self.port = None
        self.https_port = None
        self.spki = None  # with tls: base64 of the SHA-256 of the certificate's public key (DER)
        self._dir = None
        self._process = None
        self._stderr = None

    def __enter__(self):
        if not self.binary.is_file():
            raise FileNotFoundError("no server binary at %s" % self.binary)
        self._dir = Path(tempfile.mkdtemp(prefix="site-browser-"))
        shutil.copytree(self.templates_dir, self._dir / "templates")
        shutil.copytree(self.source_dir / "static", self._dir / "static")
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update({"PORT": "", "TELEGRAM_BOT_TOKEN": "", "TELEGRAM_CHAT_ID": "", "HSTS_MAX_AGE": ""})
        if self.bot:
            env.update({"TELEGRAM_BOT_TOKEN": self.BOT_TOKEN, "TELEGRAM_CHAT_ID": self.CHAT_ID,
                        "TELEGRAM_API_URL": self.bot.url()})
        env.update(self.extra_env)
        if self.tls:
            self._make_certificate()
            env.update({"TLS_CERT_FILE": str(self._dir / "cert.pem"), "TLS_KEY_FILE": str(self._dir / "key.pem")})
        # The ports may be taken between probing and binding: try a few.
        for _ in range(5):
            self.port = free_port()
            env["PORT"] = str(self.port)
            if self.tls:
                self.https_port = free_port()
                env["HTTPS_PORT"] = str(self.https_port)
            self._stderr = open(self._dir / "server.log", "w+")
            self._process = subprocess.Popen([str(self.binary)], cwd=self._dir, env=env,
                                             stdout=subprocess.DEVNULL, stderr=self._stderr)
            if self._wait_until_listening(self.port) and (not self.tls or self._wait_until_listening(self.https_port)):
                return self
            self._stop()
        raise RuntimeError("the server did not start:\n" + self.log())

    def _make_certificate(self):
        """A self-signed ECDSA certificate for localhost and 127.0.0.1, valid for two days, and its key's hash."""
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(self._dir / "key.pem"), "-out", str(self._dir / "cert.pem"), "-days", "2",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        public_key = subprocess.run(["openssl", "x509", "-in", str(self._dir / "cert.pem"), "-pubkey", "-noout"],
                                    check=True, capture_output=True, timeout=60).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public_key,
                             check=True, capture_output=True, timeout=60).stdout
        self.spki = base64.b64encode(hashlib.sha256(der).digest()).decode()

    def __exit__(self, *exc):
        self._stop()
        shutil.rmtree(self._dir, ignore_errors=True)

    def _wait_until_listening(self, port):
        end = time.monotonic() + START_TIMEOUT
        while time.monotonic() < end:
            if self._process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def _stop(self):
        if self._process and self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        if self._stderr:
            self._stderr.flush()

    def url(self, path="/"):
        if self.tls:
            return "https://localhost:%d%s" % (self.https_port, path)
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def log(self):
        """What the server wrote to standard error so far."""
        self._stderr.flush()
        return (self._dir / "server.log").read_text(errors="replace")

    def check_log(self):
        """Raises AssertionError when a sanitizer reported a fault in the server."""
        text = self.log()
        for mark in SANITIZER_MARKS:
            if mark in text:
                raise AssertionError("the server reported a fault:\n" + text)

    def fetch(self, path="/", form=None, client=None):
        """The status, headers and body of one request made without the browser: GET, or POST of `form` (a
        dict, URL-encoded) from the client address `client` (sent as X-Forwarded-For: loopback is trusted)."""
        data = None
        headers = {}
        if form is not None:
            data = urllib.parse.urlencode(form).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if client:
            headers["X-Forwarded-For"] = client
        request = urllib.request.Request(self.url(path), data=data, headers=headers)
        context = ssl.create_default_context(cafile=str(self._dir / "cert.pem")) if self.tls else None
        with urllib.request.urlopen(request, timeout=PAGE_TIMEOUT, context=context) as answer:
            return answer.status, dict(answer.headers), answer.read().decode()


class Browser:
    """Headless Chromium under chromedriver, one window, with its console and network log kept."""

    def __init__(self, out_dir, extra_arguments=()):
        self.out_dir = Path(out_dir)
        self.extra_arguments = tuple(extra_arguments)  # further Chromium switches a test needs
        self.driver = None
        self._profile = None
        self._axe_source = None

    def __enter__(self):
        for tool in (CHROMIUM, CHROMEDRIVER):
            if not os.access(tool, os.X_OK):
                raise Unavailable("%s is missing (scripts/install-deps.sh test installs it)" % tool)
        try:
            from selenium import webdriver
            from selenium.webdriver.chrome.service import Service
        except ImportError as e:
            raise Unavailable("python3-selenium is missing (%s)" % e)
        self.out_dir.mkdir(parents=True, exist_ok=True)
        self._profile = tempfile.mkdtemp(prefix="site-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--user-data-dir=" + self._profile, "--window-size=1366,900") + self.extra_arguments:
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except Exception as e:  # any failure to start is "no browser here", reported as a skip
            shutil.rmtree(self._profile, ignore_errors=True)
            raise Unavailable("Chromium did not start: %s" % str(e).strip().splitlines()[0])
        self.driver.set_page_load_timeout(PAGE_TIMEOUT)
        self.driver.set_script_timeout(PAGE_TIMEOUT)
        self.viewport(1366)
        return self

    def __exit__(self, *exc):
        if self.driver:
            self.driver.quit()
        shutil.rmtree(self._profile, ignore_errors=True)

    def cdp(self, command, params=None):
        return self.driver.execute_cdp_cmd(command, params or {})

    def viewport(self, width, height=900):
        """Lays the page out `width` CSS pixels wide (a real window can't be narrower than 500)."""
        self.cdp("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def text_size(self, percent):
        """The browser's text size setting: the default font size, which rem and em follow."""
        self.cdp("Page.setFontSizes", {"fontSizes": {"standard": round(16 * percent / 100),
                                                     "fixed": round(13 * percent / 100)}})

    def client_address(self, address):
        """Makes the following requests come from `address`, through X-Forwarded-For (loopback is trusted)."""
        self.cdp("Network.enable")
        self.cdp("Network.setExtraHTTPHeaders", {"headers": {"X-Forwarded-For": address}})

    def open(self, url):
        self.driver.get(url)

    def script(self, source, *args):
        return self.driver.execute_script(source, *args)

    def problems(self, network=None):
        """Console errors and failed or refused requests since the last call, as readable lines. With a list as
        `network`, the DevTools network events read on the way are appended to it."""
        found = []
        for entry in self.driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                found.append("console: " + entry.get("message", ""))
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if network is not None:
                network.append(message)
            method, params = message.get("method"), message.get("params", {})
            if method == "Network.loadingFailed" and not params.get("canceled"):
                found.append("request failed: %s %s" % (params.get("errorText"), params.get("blockedReason", "")))
            elif method == "Network.responseReceived" and params["response"]["status"] >= 400:
                found.append("request answered %d: %s" % (params["response"]["status"],
                                                         params["response"]["url"]))
        return found

    def screenshot(self, name):
        """Saves the whole page as <out_dir>/<name>.png."""
        width = self.script("return document.documentElement.clientWidth")
        height = self.script("return document.documentElement.scrollHeight")
        self.cdp("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": min(height, 8000), "deviceScaleFactor": 1, "mobile": False})
        path = self.out_dir / (name + ".png")
        self.driver.save_screenshot(str(path))
        self.viewport(width)
        return path

    def axe(self):
        """axe-core's violations on the page as it stands, each as "rule: nodes" lines."""
        if self._axe_source is None:
            path = node_modules() / "axe-core" / "axe.min.js"
            if not path.is_file():
                raise Unavailable("axe-core is not installed in %s (scripts/install-deps.sh test)" % path.parent)
            self._axe_source = path.read_text()
        # DevTools runs this outside the page's content security policy, which allows no script at all.
        self.script(self._axe_source)
        violations = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']}).then(r => done(r.violations),"
            " e => done([{id: 'axe failed', help: String(e), nodes: []}]));")
        return ["%s (%s): %s" % (v["id"], v["help"], ", ".join(" ".join(n["target"]) for n in v["nodes"]))
                for v in violations]


def html_validate(documents, config):
    """html-validate's errors for each of `documents` (name -> HTML text) under `config` (a dict in its JSON
    configuration form): a list of "name:line:column rule message" lines, empty when all is valid."""
    cli = node_modules() / "html-validate" / "bin" / "html-validate.mjs"
    node = shutil.which("node") or shutil.which("nodejs")
    if not cli.is_file() or not node:
        raise Unavailable("html-validate or node is missing (scripts/install-deps.sh test)")
    with tempfile.TemporaryDirectory(prefix="site-html-") as scratch:
        scratch = Path(scratch)
        (scratch / "config.json").write_text(json.dumps(config))
        files = []
        for name, html in documents.items():
            path = scratch / (name + ".html")
            path.write_text(html)
            files.append(str(path))
        run = subprocess.run([node, str(cli), "--config", str(scratch / "config.json"), "--formatter", "json"]
                             + files, capture_output=True, text=True, timeout=120)
        if run.returncode not in (0, 1) or not run.stdout.strip():
            raise RuntimeError("html-validate failed: " + run.stderr)
        errors = []
        for result in json.loads(run.stdout):
            name = Path(result["filePath"]).stem
            for m in result["messages"]:
                if m["severity"] >= 2:
                    errors.append("%s:%d:%d %s %s" % (name, m["line"], m["column"], m["ruleId"], m["message"]))
        return errors
