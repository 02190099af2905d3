#!/usr/bin/env python3
"""The desktop client's page, driven in headless Chromium through WebDriver.

Starts, all on 127.0.0.1: a small web server, varnel-signal, a host tolvar-client serving the
proxy, and tolvar-gui; then uses the page the way a user does (keyboard, buttons, file chooser)
and reads back what a user sees: visible text, shown and enabled buttons, the chart's pixels.
Chromium gets a throw-away profile and no way off the machine (a dead proxy for everything that
is not loopback, every host name unresolvable), and the test checks its network log: every
request the page makes goes to the program's own origin.

Screenshots of the connected page, in both languages at 1280x800 and 400x800, are written to
--out. Prints "N passed, N failed" and exits non-zero on any failure.
"""
import argparse
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

# Words of the page as its user reads them.
WORDS = {
    "en": {
        "importTitle": "Connection", "connTitle": "Current connection", "connect": "Connect",
        "disconnect": "Disconnect", "connected": "Connected", "connecting": "Connecting",
        "disconnected": "Disconnected", "errorState": "Error", "logTitle": "Log", "quit": "Quit",
        "copyLink": "Copy link", "copied": "Copied", "running": "running", "none": "—",
        "langButton": "فا", "trafficTitle": "Traffic",
        "proxyUnsupported": "Not supported on this desktop: set the local proxy address in your apps by hand.",
    },
    "fa": {
        "importTitle": "اتصال", "connTitle": "اتصال فعلی", "connect": "اتصال",
        "disconnect": "قطع اتصال", "connected": "متصل", "connecting": "در حال اتصال",
        "disconnected": "قطع", "errorState": "خطا", "logTitle": "گزارش", "quit": "خروج",
        "copyLink": "کپی لینک", "copied": "کپی شد", "running": "در حال اجرا", "none": "—",
        "langButton": "EN", "trafficTitle": "ترافیک",
        "proxyUnsupported": "این سیستم\u200cعامل پشتیبانی نمی\u200cشود؛ آدرس پروکسی محلی را دستی در برنامه\u200cها تنظیم کن.",
    },
}

BLOB_SIZE = 3 * 1024 * 1024
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Timeout(AssertionError):
    pass


def wait_until(fn, timeout, what, interval=0.1):
    """Polls fn until it returns a true value; bounded in time and in rounds."""
    deadline = time.monotonic() + timeout
    last = None
    for _ in range(int(timeout / interval) + 10):
        try:
            last = fn()
            if last:
                return last
        except WebDriverException as e:
            last = "webdriver: %s" % str(e).splitlines()[0]
        if time.monotonic() >= deadline:
            break
        time.sleep(interval)
    raise Timeout("timed out after %gs waiting for %s (last: %r)" % (timeout, what, last))


class Proc:
    """A program started by the test, its output in a file."""

    def __init__(self, name, args, workdir, env=None):
        self.name = name
        self.log = os.path.join(workdir, name + ".log")
        with open(self.log, "ab") as out:
            self.p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      env=env, cwd=workdir)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.p.poll() is None:
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(10)
        return self.p.returncode

    def tail(self, n=25):
        try:
            with open(self.log, "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
            return "\n".join("    [%s] %s" % (self.name, line) for line in lines[-n:])
        except OSError:
            return ""


class WebHandler(http.server.BaseHTTPRequestHandler):
    blob = os.urandom(BLOB_SIZE)

    def do_GET(self):
        body = self.blob if self.path == "/blob" else b"<h1>hello</h1>\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Env:
    """Every process of the test and the way to talk to them."""

    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="vc-page-")
        self.data = os.path.join(self.work, "data")
        self.out = args.out
        os.makedirs(self.out, exist_ok=True)
        self.sig_port = free_port()
        self.gui_port = free_port()
        self.listen_port = free_port()
        self.origin = "http://127.0.0.1:%d" % self.gui_port
        self.token = os.urandom(16).hex()
        self.procs = []
        self.browsers = []
        self.perf_events = []
        self.console = []
        self.gui = None
        self.child_env = {k: v for k, v in os.environ.items()
                          if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        self.child_env["HOME"] = self.work
        self.child_env["XDG_CONFIG_HOME"] = os.path.join(self.work, "config")
        self.child_env["XDG_DATA_HOME"] = os.path.join(self.work, "share")
        # The desktop's proxy settings live in memory for this run: the test never changes the
        # machine's own settings.
        self.child_env["GSETTINGS_BACKEND"] = "memory"

        try:
            self._start()
        except BaseException:
            for p in self.procs:
                print(p.tail(), flush=True)
            self.shutdown()
            raise

    def _start(self):
        args = self.args
        self.web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), WebHandler)
        self.web.daemon_threads = True
        self.web_port = self.web.server_address[1]
        threading.Thread(target=self.web.serve_forever, daemon=True).start()

        token_file = os.path.join(self.work, "token")
        with open(token_file, "w") as f:
            f.write(self.token + "\n")
        os.chmod(token_file, 0o600)
        sig_url = "http://127.0.0.1:%d" % self.sig_port
        self.sig_url = sig_url
        self.procs.append(Proc("signal", [args.signal, "-listen", "127.0.0.1:%d" % self.sig_port,
                                          "-tokens", token_file], self.work, self.child_env))
        wait_until(lambda: self._tcp_open(self.sig_port), 30, "varnel-signal to listen")
        self.procs.append(Proc("host", [args.client, "-m", "host", "-i", "host-1", "-p", "gui-1", "-t", "proxy",
                                        "-proxy-allow-loopback", "-ice-loopback-only", "-stun", "", "-c", "2",
                                        "-s", sig_url, "-token-file", token_file], self.work, self.child_env))
        self.start_gui()

    @staticmethod
    def _tcp_open(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False

    def link(self, client="gui-1", host="host-1", sig=None, listen=None, count=2):
        from urllib.parse import quote
        q = lambda v: quote(str(v), safe="")
        return "varnelcore://connect?i=%s&p=%s&s=%s&l=%s&c=%d&t=%s" % (
            q(client), q(host), q(sig or self.sig_url), q(listen or "127.0.0.1:%d" % self.listen_port),
            count, q(self.token))

    def start_gui(self):
        self.gui = Proc("gui", [self.args.gui, "-listen", "127.0.0.1:%d" % self.gui_port, "-open=false", "-no-tray",
                                "-stun", "", "-ice-loopback-only", "-data", self.data], self.work, self.child_env)
        self.procs.append(self.gui)
        wait_until(lambda: self.api_token(), 30, "tolvar-gui to write runtime.json")
        wait_until(lambda: self._tcp_open(self.gui_port), 30, "tolvar-gui to listen")

    def api_token(self):
        try:
            with open(os.path.join(self.data, "runtime.json")) as f:
                return json.load(f).get("token")
        except (OSError, ValueError):
            return None

    def api(self, method, path, body=None, timeout=20):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.origin + path, data=data, method=method,
                                     headers={"X-Varnel-Token": self.api_token() or "",
                                              "Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=timeout) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def browser(self, lang):
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.work)
        for a in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                  "--user-data-dir=" + profile, "--lang=" + lang, "--window-size=1280,800",
                  "--force-device-scale-factor=1", "--no-first-run", "--no-default-browser-check",
                  # Nothing leaves the machine: every host name is unresolvable and everything that
                  # is not loopback goes to a proxy where nothing listens.
                  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                  "--proxy-server=127.0.0.1:9",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-default-apps", "--disable-extensions", "--disable-domain-reliability",
                  "--disable-client-side-phishing-detection", "--disable-breakpad", "--metrics-recording-only",
                  "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,"
                  "CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions",
                  "--safebrowsing-disable-auto-update", "--password-store=basic", "--use-mock-keychain"]:
            opts.add_argument(a)
        opts.add_experimental_option("prefs", {"intl.accept_languages": lang})
        opts.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        d = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=os.path.join(self.work, "chromedriver.log")),
                             options=opts)
        d.set_page_load_timeout(60)
        d.set_script_timeout(60)
        self.browsers.append(d)
        return d

    def collect_logs(self, d):
        try:
            for e in d.get_log("performance"):
                self.perf_events.append(json.loads(e["message"])["message"])
            self.console.extend(d.get_log("browser"))
        except WebDriverException:
            pass

    def close_browser(self, d):
        self.collect_logs(d)
        try:
            d.quit()
        except WebDriverException:
            pass
        self.browsers.remove(d)

    def shutdown(self):
        for d in list(self.browsers):
            self.close_browser(d)
        for p in reversed(self.procs):
            p.stop()
        if getattr(self, "web", None):
            self.web.shutdown()
        shutil.rmtree(self.work, ignore_errors=True)


# ---- page helpers --------------------------------------------------------------------------

def by_id(d, i):
    return d.find_element(By.ID, i)


def text_of(d, i):
    return by_id(d, i).text


def shown(d, i):
    return by_id(d, i).is_displayed()


def page_lang(d):
    return d.execute_script("return [document.documentElement.lang, document.documentElement.dir]")


def pill_is(d, word):
    return lambda: text_of(d, "pill") == word


def log_lines(d):
    """The log box's lines as the user reads them, without the time of day."""
    lines = d.execute_script("return [...document.getElementById('log').children].map(e => e.textContent)")
    out = []
    for line in lines:
        m = re.match(r"^\d\d:\d\d:\d\d  (.*)$", line, re.S)
        out.append(m.group(1) if m else "<<bad line: %r>>" % line)
    return out


def no_injected_markup(d):
    """Outside text must never become an element or run."""
    found = d.execute_script("""
        return {imgs: document.querySelectorAll('img').length,
                pwned: typeof window.__pwned === 'undefined' ? null : window.__pwned}""")
    assert found == {"imgs": 0, "pwned": None}, "markup from outside text took effect: %r" % found


def set_viewport(d, width, height):
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def layout_problems(d):
    """Overflow, controls outside the page or on top of one another, clipped texts."""
    return d.execute_script("""
        const out = [];
        const de = document.documentElement;
        if (de.scrollWidth > de.clientWidth + 1) out.push('page scrolls sideways: ' + de.scrollWidth + ' > ' + de.clientWidth);
        const vis = e => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0 &&
                           getComputedStyle(e).visibility !== 'hidden' && e.offsetParent !== null; };
        const boxes = [...document.querySelectorAll('button, .pill, .switch, .check, h1, h2, .tile, #graph, textarea')]
            .filter(vis).map(e => [e, e.getBoundingClientRect()]);
        for (const [e, r] of boxes) {
            if (r.left < -0.5 || r.right > de.clientWidth + 0.5) out.push('outside the page: ' + (e.id || e.className || e.tagName));
        }
        for (let i = 0; i < boxes.length; i++) for (let j = i + 1; j < boxes.length; j++) {
            const [a, ra] = boxes[i], [b, rb] = boxes[j];
            if (a.contains(b) || b.contains(a)) continue;
            const ox = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
            const oy = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
            if (ox > 1 && oy > 1) out.push('overlap: ' + (a.id || a.className || a.tagName) + ' / ' + (b.id || b.className || b.tagName));
        }
        for (const e of document.querySelectorAll('.tile-value, .tile-sub, .tile-label, button, .pill, dt, dd, h2')) {
            if (!vis(e)) continue;
            if (e.scrollWidth > e.clientWidth + 1) out.push('text cut off: ' + (e.id || e.className) + ' ' + JSON.stringify(e.textContent));
        }
        return out;""")


def screenshot(env, d, name, width):
    set_viewport(d, width, 800)
    d.execute_script("window.scrollTo(0, 0)")
    wait_until(lambda: d.execute_script("return window.innerWidth") == width, 10,
               "the viewport to be %d wide" % width)
    problems = layout_problems(d)
    path = os.path.join(env.out, "%s.png" % name)
    d.save_screenshot(path)
    # The whole page too, laid out at the same width in a window as tall as the page.
    height = d.execute_script("return document.documentElement.scrollHeight")
    set_viewport(d, width, height)
    wait_until(lambda: d.execute_script("return window.innerHeight") == height, 10, "a window as tall as the page")
    problems += layout_problems(d)
    d.save_screenshot(os.path.join(env.out, "%s-full.png" % name))
    d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    assert not problems, "%s: %s" % (name, problems)


def check_keyboard(d):
    """Every visible control is reached with Tab and has an accessible name."""
    controls = d.execute_script("""
        const sel = 'button, input, textarea, select, a[href], [tabindex]';
        return [...document.querySelectorAll(sel)].filter(e => {
            if (e.tabIndex < 0 || e.disabled) return false;
            const r = e.getBoundingClientRect();
            return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
        }).map(e => e.id || ('<' + e.tagName.toLowerCase() + ' without id>'));""")
    assert len(controls) >= 5, "too few controls found: %r" % controls
    d.execute_script("if (document.activeElement) document.activeElement.blur(); window.scrollTo(0, 0);")
    reached = []
    for _ in range(len(controls) + 6):
        ActionChains(d).send_keys(Keys.TAB).perform()
        reached.append(d.execute_script("return document.activeElement ? document.activeElement.id : ''"))
    missing = [c for c in controls if c not in reached]
    assert not missing, "not reachable by Tab: %r (reached %r)" % (missing, reached)
    unnamed = [c for c in controls if not (by_id(d, c).accessible_name or "").strip()]
    assert not unnamed, "controls without an accessible name: %r" % unnamed
    return controls


def graph_rise(d):
    """Pixels of the download line (#6ee7a5) clearly above the graph's floor."""
    return d.execute_script("""
        const c = document.getElementById('graph');
        const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let y = 0; y < c.height - 12; y++) for (let x = 0; x < c.width; x++) {
            const i = (y * c.width + x) * 4;
            if (Math.abs(px[i] - 0x6e) < 40 && Math.abs(px[i + 1] - 0xe7) < 40 && Math.abs(px[i + 2] - 0xa5) < 40 && px[i + 3] > 100) n++;
        }
        return n;""")


def bytes_of(text):
    m = re.match(r"^([\d.]+) (B|KB|MB|GB|TB)$", text)
    if not m:
        return -1
    return float(m.group(1)) * 1024 ** ["B", "KB", "MB", "GB", "TB"].index(m.group(2))


def import_file(d, path):
    """The file chooser, as the user's pick arrives in the page."""
    doc = d.execute_cdp_cmd("DOM.getDocument", {})
    node = d.execute_cdp_cmd("DOM.querySelector", {"nodeId": doc["root"]["nodeId"], "selector": "#import-file"})
    d.execute_cdp_cmd("DOM.setFileInputFiles", {"files": [path], "nodeId": node["nodeId"]})


# ---- the run -------------------------------------------------------------------------------

class Run:
    def __init__(self, env):
        self.env = env
        self.passed = 0
        self.failed = 0
        self.figures = {}

    def step(self, name, fn):
        t0 = time.monotonic()
        try:
            fn()
        except Exception as e:  # noqa: BLE001 - every failure is reported and counted
            self.failed += 1
            print("FAIL %s (%.1fs): %s" % (name, time.monotonic() - t0, e), flush=True)
            if not isinstance(e, (AssertionError,)):
                traceback.print_exc()
            for p in self.env.procs:
                if p.name == "gui" or isinstance(e, Timeout):
                    print(p.tail(), flush=True)
            return False
        self.passed += 1
        print("ok   %s (%.1fs)" % (name, time.monotonic() - t0), flush=True)
        return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gui", required=True)
    ap.add_argument("--signal", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--out", required=True, help="directory for the screenshots")
    ap.add_argument("--soak-polls", type=int, default=int(os.environ.get("VC_PAGE_SOAK_POLLS", "600")),
                    help="status polls of the fast-poll memory run (3600 = an hour at the normal rate)")
    args = ap.parse_args()
    args.gui, args.signal, args.client, args.out = (os.path.abspath(p) for p in (args.gui, args.signal, args.client, args.out))
    for tool in (CHROMIUM, CHROMEDRIVER, args.gui, args.signal, args.client):
        if not os.access(tool, os.X_OK):
            print("missing tool: %s" % tool)
            print("0 passed, 1 failed")
            return 1

    t_start = time.monotonic()
    try:
        env = Env(args)
    except Exception:  # noqa: BLE001 - a setup failure is one failure, reported with its cause
        traceback.print_exc()
        print("0 passed, 1 failed")
        return 1
    run = Run(env)
    W = WORDS
    try:
        d = env.browser("en")
        run.d = d

        def served_files():
            ui = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "clientgui", "ui")
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            for path, name in (("/", "index.html"), ("/app.js", "app.js"), ("/style.css", "style.css")):
                with opener.open(env.origin + path, timeout=20) as r, open(os.path.join(ui, name), "rb") as f:
                    assert r.read() == f.read(), "%s is not the page's %s: rebuild tolvar-gui" % (path, name)
        run.step("the program serves the page's files", served_files)

        def first_visit_english():
            d.get(env.origin + "/")
            wait_until(pill_is(d, W["en"]["disconnected"]), 20, "the first status (pill Disconnected)")
            assert page_lang(d) == ["en", "ltr"], page_lang(d)
            assert d.title == "Varnel Core", d.title
            assert shown(d, "import-card") and not shown(d, "conn-card")
            assert d.find_element(By.CSS_SELECTOR, "#import-card h2").text == W["en"]["importTitle"]
            assert text_of(d, "lang") == W["en"]["langButton"]
            assert text_of(d, "quit") == W["en"]["quit"]
            for card in ("proxy-card", "traffic-card", "log-card"):
                assert shown(d, card), card
            assert by_id(d, "import-action").is_enabled()
            wait_until(lambda: any(l.startswith("Varnel Core GUI") for l in log_lines(d)), 20,
                       "the program's start line in the log")
        run.step("first visit with an English browser", first_visit_english)

        run.step("keyboard and names without a link", lambda: check_keyboard(d))

        def markup_in_import_error():
            bad = ("varnelcore://connect?i=a&p=b&s=http%3A%2F%2F127.0.0.1%3A1&t=x"
                   "&m=%3Cimg%20src%3Dx%20onerror%3Dwindow.__pwned%3D1%3E")
            box = by_id(d, "import-text")
            box.clear()
            box.send_keys(bad)
            by_id(d, "import-action").click()
            wait_until(lambda: "<img src=x onerror=window.__pwned=1>" in text_of(d, "import-error"), 20,
                       "the import error naming the mode as text")
            assert text_of(d, "import-error").startswith("the link asks for unknown mode"), text_of(d, "import-error")
            assert by_id(d, "import-text").get_attribute("value") == bad, "a refused import lost the text"
            no_injected_markup(d)
        run.step("markup in an import error is shown as text", markup_in_import_error)

        markup_id = "<img src=x onerror=window.__pwned=2>"

        def markup_in_fields_and_log():
            box = by_id(d, "import-text")
            box.clear()
            box.send_keys(env.link(client=markup_id, host="nohost", sig="http://127.0.0.1:1",
                                   listen="127.0.0.1:%d" % free_port()))
            by_id(d, "import-action").click()
            wait_until(lambda: shown(d, "conn-card") and text_of(d, "k-client") == markup_id, 20,
                       "the imported client id, as text")
            assert not shown(d, "import-card")
            assert by_id(d, "import-text").get_attribute("value") == ""
            by_id(d, "connect").click()
            line = "connect: client %s -> host nohost via http://127.0.0.1:1" % markup_id
            wait_until(lambda: any(l.startswith(line) for l in log_lines(d)), 20, "the connect line in the log")
            no_injected_markup(d)
            wait_until(lambda: shown(d, "stop") and by_id(d, "stop").is_enabled(), 20, "the Disconnect button")
            by_id(d, "stop").click()
            wait_until(lambda: "connection stopped" in log_lines(d), 20, "'connection stopped' in the log")
            wait_until(lambda: shown(d, "connect") and not shown(d, "stop"), 20, "Connect back in place of Disconnect")
            no_injected_markup(d)
        run.step("markup in link fields and log lines is shown as text", markup_in_fields_and_log)

        def log_burst():
            # Connects whose engine cannot listen (the port is taken) until 200 new lines have
            # been written: each connect logs its line and its failure, arriving while the page
            # polls. Each failure is awaited, so no engine is stopped before it has failed.
            busy = "127.0.0.1:%d" % env.web_port
            _, before = env.api("GET", "/api/logs?after=0")
            first_seq = before["seq"]
            new = []
            for i in range(150):
                code, body = env.api("POST", "/api/connect",
                                     {"text": env.link(client="burst-%03d" % i, sig="http://127.0.0.1:1", listen=busy)})
                assert code == 200, (code, body)

                def failed():
                    _, logs = env.api("GET", "/api/logs?after=%d" % first_seq)
                    texts = [e["text"] for e in logs["entries"]]
                    mine = [j for j, t in enumerate(texts) if t.startswith("connect: client burst-%03d " % i)]
                    return logs["entries"] if mine and any(t.startswith("connect failed: ") for t in texts[mine[0]:]) else None
                new = wait_until(failed, 20, "the failure of connect %d in the program's log" % i, interval=0.02)
                if len(new) >= 200:
                    break
            assert 200 <= len(new) <= 300, "the burst wrote %d lines" % len(new)
            want = [e["text"] for e in new]
            # Lines repeat word for word (every failure reads the same): wait for the whole burst.
            try:
                wait_until(lambda: log_lines(d)[-len(want):] == want, 20, "the burst's lines on the page")
            except Timeout:
                got = log_lines(d)
                raise AssertionError("the page's lines differ from the burst (duplicates or gaps): %d lines, "
                                     "%d of them burst names, %d distinct" % (
                                         len(got), sum(1 for t in got if t.startswith("connect: client burst-")),
                                         len({t for t in got if t.startswith("connect: client burst-")})))
            got = log_lines(d)
            assert len(got) <= 300, "the page keeps at most 300 lines, it holds %d" % len(got)
            # And the whole box is the tail of the program's log: nothing shown twice, nothing skipped.
            _, whole = env.api("GET", "/api/logs?after=0")
            assert got == [e["text"] for e in whole["entries"]][-len(got):], "the log box is not the log's tail"
            names = [t for t in got if t.startswith("connect: client burst-")]
            assert len(set(names)) == len(names), "a line is shown twice"
            # The last engine failed: the page says so.
            wait_until(pill_is(d, W["en"]["errorState"]), 20, "the pill showing Error")
            assert text_of(d, "conn-error"), "the failure is not shown under the connection"
            assert shown(d, "connect") and by_id(d, "connect").is_enabled()
        run.step("log pane shows a burst of 200 lines once each", log_burst)

        def import_by_file():
            by_id(d, "change-link").click()
            wait_until(lambda: shown(d, "import-card"), 10, "the import card after Change link")
            assert d.execute_script("return document.activeElement.id") == "import-text"
            path = os.path.join(env.work, "office.varnel")
            with open(path, "w") as f:
                f.write("\n  " + env.link() + "  \n")
            import_file(d, path)
            wait_until(lambda: text_of(d, "k-client") == "gui-1" and not shown(d, "import-card"), 20,
                       "the file's link in the connection card")
            assert text_of(d, "k-host") == "host-1"
            assert text_of(d, "k-server") == env.sig_url
            assert text_of(d, "k-proxy") == "127.0.0.1:%d  (SOCKS5 / HTTP)" % env.listen_port
            assert d.execute_script("return document.getElementById('import-file').value") == ""
        run.step("import by file", import_by_file)

        def connect():
            b = by_id(d, "connect")
            assert b.is_displayed() and b.is_enabled() and b.text == W["en"]["connect"]
            b.click()
            wait_until(pill_is(d, W["en"]["connected"]), 90, "the pill to turn Connected")
            assert shown(d, "stop") and by_id(d, "stop").is_enabled() and text_of(d, "stop") == W["en"]["disconnect"]
            assert not shown(d, "connect")
            assert text_of(d, "conn-error") == ""
            assert re.match(r"^\d+:\d\d(:\d\d)?$", text_of(d, "k-uptime")), text_of(d, "k-uptime")
            assert text_of(d, "traffic-state") == W["en"]["running"]
            wait_until(lambda: re.match(r"^2 live sessions · states: [12] Connected$", text_of(d, "conn-hint")), 30,
                       "the sessions line")
        run.step("connect: the status turns live", connect)

        def download():
            cmd = ["curl", "-sS", "--max-time", "60", "--noproxy", "", "-x", "http://127.0.0.1:%d" % env.listen_port,
                   "-o", "/dev/null", "-w", "%{size_download}", "http://127.0.0.1:%d/blob" % env.web_port]
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=90, env=env.child_env)
            assert r.returncode == 0 and r.stdout.strip() == str(BLOB_SIZE), (r.returncode, r.stdout, r.stderr)

        def chart_after_download():
            before = bytes_of(text_of(d, "t-in"))
            download()
            wait_until(lambda: bytes_of(text_of(d, "t-in")) >= before + BLOB_SIZE * 0.95, 20,
                       "the download counted under Down")
            wait_until(lambda: graph_rise(d) > 20, 20, "the chart's download line to rise")
            assert re.match(r"^[\d.]+ (B|KB|MB|GB)/s$", text_of(d, "t-in-rate")), text_of(d, "t-in-rate")
            assert re.match(r"^of \d+$", text_of(d, "t-streams-sub")), text_of(d, "t-streams-sub")
        run.step("the chart draws after a download through the proxy", chart_after_download)

        def shots_english():
            screenshot(env, d, "page-en-1280x800", 1280)
            screenshot(env, d, "page-en-400x800", 400)
        run.step("screenshots, English", shots_english)

        run.step("keyboard and names while connected", lambda: check_keyboard(d))

        def copy_link():
            d.execute_cdp_cmd("Browser.grantPermissions", {"origin": env.origin,
                                                           "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
            by_id(d, "copy-link").click()
            wait_until(lambda: text_of(d, "copy-link") == W["en"]["copied"], 10, "the button to say Copied")
            wait_until(lambda: text_of(d, "copy-link") == W["en"]["copyLink"], 10, "the button's own text back")
            clip = d.execute_async_script("const done = arguments[0]; navigator.clipboard.readText().then(done, e => done('error: ' + e));")
            code, body = env.api("GET", "/api/export")
            assert code == 200 and clip == body["link"], (clip, body)
        run.step("copy link", copy_link)

        def link_scheme_box():
            _, st = env.api("GET", "/api/status")
            box = by_id(d, "register-links")
            if not st["link_handler"]["supported"]:
                assert not box.is_displayed(), "the link-scheme row shows where registration is not supported"
                return
            assert box.is_displayed() and box.is_enabled() and not box.is_selected()
            assert box.accessible_name == "Open varnelcore:// links with this app", box.accessible_name
            box.send_keys(Keys.SPACE)
            wait_until(lambda: env.api("GET", "/api/status")[1]["link_handler"]["registered"], 20,
                       "the program to register the links")
            wait_until(lambda: by_id(d, "register-links").is_selected(), 10, "the box to stay ticked")
            by_id(d, "register-links").click()
            wait_until(lambda: not env.api("GET", "/api/status")[1]["link_handler"]["registered"], 20,
                       "the program to unregister the links")
            wait_until(lambda: not by_id(d, "register-links").is_selected(), 10, "the box to be clear")
        run.step("link-scheme box", link_scheme_box)

        def switch_language():
            by_id(d, "lang").send_keys(Keys.ENTER)
            wait_until(lambda: page_lang(d) == ["fa", "rtl"], 10, "the page in Persian")
            assert d.find_element(By.CSS_SELECTOR, "#conn-card h2").text == W["fa"]["connTitle"]
            assert text_of(d, "lang") == W["fa"]["langButton"]
            wait_until(pill_is(d, W["fa"]["connected"]), 10, "the pill in Persian")
            assert d.execute_script("return localStorage.getItem('vc.gui.lang')") == "fa"
            d.refresh()
            wait_until(pill_is(d, W["fa"]["connected"]), 20, "the pill in Persian after a reload")
            assert page_lang(d) == ["fa", "rtl"], page_lang(d)
            assert text_of(d, "quit") == W["fa"]["quit"]
            assert text_of(d, "traffic-state") == W["fa"]["running"]
            if not env.api("GET", "/api/status")[1]["proxy"]["supported"]:
                # The program's own (English) reason never shows on the Persian page.
                wait_until(lambda: text_of(d, "proxy-detail") == W["fa"]["proxyUnsupported"], 10,
                           "the Persian words for a system proxy that cannot be set")
        run.step("language switch is stored and survives a reload", switch_language)

        def shots_persian():
            # The reload started a new chart: give it something to show.
            wait_until(lambda: d.execute_script("return document.getElementById('t-in-rate').textContent") != "", 10,
                       "a first rate after the reload")
            download()
            wait_until(lambda: graph_rise(d) > 20, 20, "the chart's download line to rise")
            wait_until(lambda: "MB/s" not in text_of(d, "t-in-rate"), 20, "the download rate to fall back")
            screenshot(env, d, "page-fa-1280x800", 1280)
            screenshot(env, d, "page-fa-400x800", 400)
        run.step("screenshots, Persian", shots_persian)

        def first_visit_persian():
            f = env.browser("fa")
            try:
                f.get(env.origin + "/")
                wait_until(pill_is(f, W["fa"]["connected"]), 20, "the pill in Persian")
                assert page_lang(f) == ["fa", "rtl"], page_lang(f)
                assert f.find_element(By.CSS_SELECTOR, "#log-card h2").text == W["fa"]["logTitle"]
                # A stored value that is neither language gives English.
                f.execute_script("localStorage.setItem('vc.gui.lang', 'de')")
                f.refresh()
                wait_until(pill_is(f, W["en"]["connected"]), 20, "the pill in English")
                assert page_lang(f) == ["en", "ltr"], page_lang(f)
            finally:
                env.close_browser(f)
        run.step("first visit with a Persian browser", first_visit_persian)

        def memory():
            m = env.browser("en")
            try:
                m.execute_cdp_cmd("Performance.enable", {})
                m.get(env.origin + "/?poll=10")
                wait_until(pill_is(m, W["en"]["connected"]), 20, "the fast-polling page to show the connection")
                env.collect_logs(m)

                def heap():
                    m.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
                    return m.execute_cdp_cmd("Runtime.getHeapUsage", {})["usedSize"]
                polls = 0
                first = heap()
                start = time.monotonic()
                budget = max(60.0, args.soak_polls / 20.0)
                while polls < args.soak_polls:
                    assert time.monotonic() - start < budget, "only %d polls in %gs" % (polls, budget)
                    for e in m.get_log("performance"):
                        msg = json.loads(e["message"])["message"]
                        if msg["method"] == "Network.requestWillBeSent" and msg["params"]["request"]["url"].endswith("/api/status"):
                            polls += 1
                        env.perf_events.append(msg)
                    time.sleep(0.5)
                last = heap()
                lines = m.execute_script("return document.getElementById('log').children.length")
                samples_ok = m.execute_script("return document.getElementById('pill').textContent")
                run.figures["soak"] = (polls, time.monotonic() - start, first, last, lines)
                print("     memory: %d status polls in %.0fs; JS heap after GC %d -> %d bytes; %d log lines"
                      % (polls, time.monotonic() - start, first, last, lines), flush=True)
                assert last - first < 1024 * 1024, "the heap grew by %d bytes" % (last - first)
                assert samples_ok == W["en"]["connected"]
            finally:
                env.close_browser(m)
        run.step("memory after a fast-polled run", memory)

        def disconnect():
            b = by_id(d, "stop")
            assert b.is_displayed() and b.is_enabled() and b.text == W["fa"]["disconnect"]
            b.click()
            wait_until(pill_is(d, W["fa"]["disconnected"]), 30, "the pill to say disconnected")
            wait_until(lambda: shown(d, "connect") and by_id(d, "connect").is_enabled(), 10, "the Connect button")
            assert not shown(d, "stop")
            assert text_of(d, "k-uptime") == W["fa"]["none"]
            assert text_of(d, "traffic-state") == ""
        run.step("disconnect", disconnect)

        def api_gone_and_back():
            code = env.gui.stop()
            assert code == 0, "tolvar-gui ended with %r on a termination request" % code
            wait_until(lambda: shown(d, "offline") and text_of(d, "offline"), 20, "the message that the app is gone")
            wait_until(pill_is(d, W["fa"]["errorState"]), 10, "the pill to show the error")
            assert "Varnel Core" in text_of(d, "offline"), text_of(d, "offline")
            env.start_gui()
            wait_until(lambda: not shown(d, "offline"), 30, "the message to go once the app is back")
            wait_until(pill_is(d, W["fa"]["disconnected"]), 20, "the status of the new run")
            _, logs = env.api("GET", "/api/logs?after=0")
            want = [e["text"] for e in logs["entries"]]
            wait_until(lambda: log_lines(d)[-len(want):] == want, 20, "the new run's log lines on the page")
        run.step("the app going away and coming back", api_gone_and_back)

        def quit_button():
            b = by_id(d, "quit")
            assert b.is_displayed() and b.is_enabled()
            b.click()
            wait_until(lambda: d.find_element(By.TAG_NAME, "body").text.strip() == W["fa"]["disconnected"], 15,
                       "the page to say disconnected")
            wait_until(lambda: env.gui.p.poll() is not None, 20, "tolvar-gui to end")
            assert env.gui.p.returncode == 0, env.gui.p.returncode
        run.step("quit", quit_button)

        def only_own_origin():
            for b in list(env.browsers):
                env.collect_logs(b)
            urls = [e["params"]["request"]["url"] for e in env.perf_events if e["method"] == "Network.requestWillBeSent"]
            assert len(urls) > 50, "too few requests seen: %d" % len(urls)
            # Chromium's own pages (chrome://, about:) never touch the network; everything else
            # the browser asked for must be the program's own origin.
            net = [u for u in urls if re.match(r"^(https?|wss?|ftp):", u, re.I)]
            foreign = sorted({u for u in net if not u.startswith(env.origin + "/")})
            assert not foreign, "requests to other origins: %r" % foreign[:10]
            csp = [h for e in env.perf_events if e["method"] == "Network.responseReceived"
                   and e["params"]["response"]["url"] == env.origin + "/"
                   for k, h in e["params"]["response"]["headers"].items() if k.lower() == "content-security-policy"]
            assert csp and all("default-src 'self'" in h for h in csp), csp
            violations = [c["message"] for c in env.console if "Content Security Policy" in c.get("message", "")
                          or "Refused to" in c.get("message", "")]
            assert not violations, violations
            errors = [c["message"] for c in env.console if c.get("level") == "SEVERE"
                      and "/api/" not in c.get("message", "") and "Failed to load resource" not in c.get("message", "")]
            assert not errors, errors
        run.step("the page talks only to its own origin, within its CSP", only_own_origin)
    finally:
        env.shutdown()

    total = time.monotonic() - t_start
    print("page files: %d bytes" % sum(os.path.getsize(os.path.join(os.path.dirname(__file__), "..", "..", "clientgui", "ui", f))
                                         for f in ("index.html", "app.js", "style.css")))
    print("run time %.1fs; screenshots in %s" % (total, args.out))
    print("%d passed, %d failed" % (run.passed, run.failed))
    return 0 if run.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
