#!/usr/bin/python3
"""ln-poll --http as an engineer sees it: ln-poll on ln-line with ln-sim
behind, and the page opened in headless Chromium driven by Selenium. What
the page shows is checked against ln-sim's own memory (its --dump on
SIGUSR1). Every wait is on a condition."""

import http.server
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

POLL = os.environ["LN_POLL"]
SIM = os.environ["LN_SIM"]
LINE = os.environ["LN_LINE"]
EMULATOR = shlex.split(os.environ.get("LN_TOOL_EMULATOR", ""))
SCREENSHOT = os.environ.get("LN_WEB_SCREENSHOT", "")
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
BOUND_S = 60.0
WIRE = ["-b", "115200", "-P", "none"]
TIMEOUT_S, RETRIES, INTERVAL_MS = 0.2, 1, 20
# Beyond the maximum age in force, the page's next showing (at most half a
# second) and the browser's turn: the longest a pulled cable may take to grey.
GREY_SLACK_S = 1.0

REGS = [11, 22, 33, 0x7FFF, 0x8000, 0xFFFF, 1234, 7, 8, 9]
BITS = [1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1]

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
    MISSING = None if os.path.exists(CHROMIUM) and os.path.exists(DRIVER) else \
        "chromium and chromium-driver are not installed (scripts/setup.sh installs them)"
except ImportError:
    MISSING = "python3-selenium is not installed (scripts/setup.sh installs it)"


def wait_until(condition, bound=BOUND_S):
    until = time.monotonic() + bound
    while not condition():
        if time.monotonic() >= until:
            return condition()
        time.sleep(0.005)
    return True


class Tool:
    """A tool run as a user runs it; its output lines gathered as they come,
    each with the time it came."""

    def __init__(self, path, args):
        self.p = subprocess.Popen(EMULATOR + [path] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.lock = threading.Lock()
        self.out, self.err = [], []
        self.readers = []
        for stream, lines in ((self.p.stdout, self.out), (self.p.stderr, self.err)):
            t = threading.Thread(target=self._gather, args=(stream, lines), daemon=True)
            t.start()
            self.readers.append(t)

    def _gather(self, stream, lines):
        for line in stream:
            with self.lock:
                lines.append((time.monotonic(), line.rstrip("\n")))

    def lines(self, err=False):
        with self.lock:
            return [l for _, l in (self.err if err else self.out)]

    def timed(self):
        with self.lock:
            return list(self.out)

    def both(self):
        with self.lock:
            return [l for _, l in self.out + self.err]

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(timeout=BOUND_S)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        for t in self.readers:
            t.join(timeout=BOUND_S)


class Bench:
    """ln-line between ln-poll --http and ln-sim; the cable pulled at first
    when asked, so that the first good pass comes when the test plugs it."""

    def __init__(self, writes=False, pulled=False):
        self.dir = tempfile.TemporaryDirectory(prefix="ln-web-")
        d = self.dir.name
        self.control = os.path.join(d, "control")
        self.line = Tool(LINE, WIRE + ["--control", self.control, os.path.join(d, "m"), os.path.join(d, "s")])
        assert wait_until(lambda: os.path.exists(os.path.join(d, "s")) and os.path.exists(self.control))
        if pulled:
            self.tell_line("pull")
        self.sim = Tool(SIM, [os.path.join(d, "s")] + WIRE + [
            "--still", "--set", "V0=" + ",".join(map(str, REGS)), "--set", "M0=" + ",".join(map(str, BITS)),
            "--dump", "V0:10", "--dump", "M0:16"])
        assert wait_until(lambda: any("station 1" in l for l in self.sim.both()))
        self.poll = Tool(POLL, [os.path.join(d, "m")] + WIRE + [
            "V0:10", "M0:16", "-l", str(INTERVAL_MS), "-o", str(TIMEOUT_S), "--retries", str(RETRIES), "--json",
            "--http", "0"] + (["--http-writes"] if writes else []))
        assert wait_until(lambda: self.url() is not None), self.poll.lines(err=True)

    def url(self):
        for l in self.poll.lines(err=True):
            m = re.search(r"web page on (http://127\.0\.0\.1:\d+/)", l)
            if m:
                return m.group(1)
        return None

    def token(self):
        for l in self.poll.lines(err=True):
            m = re.search(r"token ([0-9a-f]{32})", l)
            if m:
                return m.group(1)
        return None

    def first_good_pass(self):
        """When ln-poll printed its first pass that read everything."""
        for t, l in self.poll.timed():
            if l.startswith('{"pass"') and json.loads(l)["ok"]:
                return t
        return None

    def controller(self, name):
        """ln-sim's memory for a --dump range, as it prints it on SIGUSR1."""
        before = len(self.sim.both())
        self.sim.p.send_signal(signal.SIGUSR1)
        pattern = re.compile(r"%s@1 = (.*)$" % re.escape(name))

        def fresh():
            return [pattern.search(l) for l in self.sim.both()[before:] if pattern.search(l)]
        assert wait_until(lambda: fresh()), self.sim.both()
        return [int(v) for v in fresh()[0].group(1).split()]

    def tell_line(self, command):
        with open(self.control, "w") as f:
            f.write(command + "\n")

    def max_age_s(self):
        """The maximum age in force at ln-poll's last pass."""
        passes = [json.loads(l) for l in self.poll.lines() if l.startswith('{"pass"')]
        return passes[-1]["maxAgeMs"] / 1000

    def page_writes(self):
        return [json.loads(l) for l in self.poll.lines() if l.startswith('{"pageWrite"')]

    def close(self):
        self.poll.stop()
        self.sim.stop()
        self.line.stop()
        self.dir.cleanup()
        # A sanitizer's report, at the end too, fails the test.
        report = [l for l in self.poll.lines(err=True) if "Sanitizer" in l or "runtime error" in l]
        assert not report and self.poll.p.returncode in (0, 1), (self.poll.p.returncode, self.poll.lines(err=True))


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1280,1000"):
        options.add_argument(flag)
    # Chromium will not start as root with its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(DRIVER), options=options)


@unittest.skipIf(MISSING, MISSING)
class Page(unittest.TestCase):
    def open(self, writes=False, pulled=False, fragment=""):
        self.bench = Bench(writes=writes, pulled=pulled)
        self.addCleanup(self.bench.close)
        profile = tempfile.TemporaryDirectory(prefix="ln-web-chromium-")
        self.addCleanup(profile.cleanup)
        self.driver = browser(profile.name)
        self.addCleanup(self.driver.quit)
        self.driver.get(self.bench.url() + fragment)

    def wait(self, condition, bound=BOUND_S, message=""):
        return WebDriverWait(self.driver, bound, poll_frequency=0.02).until(lambda d: condition(), message)

    def text(self, id):
        return self.driver.find_element(By.ID, id).text

    def shown(self):
        """The registers and bits as the page shows them; None where it shows none."""
        regs = [self.text("val-0-%d" % i) for i in range(len(REGS))]
        bits = [self.driver.find_element(By.ID, "val-1-%d" % i).get_attribute("data-value")
                for i in range(len(BITS))]
        return regs, bits

    def valid(self, var):
        return self.driver.find_element(By.ID, "var-%d" % var).get_attribute("data-valid") == "1"

    def expected(self):
        return [str(v) for v in self.b_regs], [str(b) for b in self.b_bits]

    def test_values_within_two_seconds_then_a_pulled_cable_greys_them(self):
        self.open(pulled=True)
        b = self.bench
        # Nothing read yet: greyed, and said why.
        self.wait(lambda: "never read" in self.text("reason-0"))
        self.assertFalse(self.valid(0))
        b.tell_line("plug")
        self.assertTrue(wait_until(lambda: b.first_good_pass() is not None))
        first = b.first_good_pass()
        self.b_regs, self.b_bits = b.controller("V0:10"), b.controller("M0:16")
        self.assertEqual(self.b_regs, REGS)
        self.wait(lambda: self.shown() == self.expected() and self.valid(0) and self.valid(1))
        self.assertLess(time.monotonic() - first, 2.0, "the page showed ln-sim's values later than 2 s after the "
                        "first pass")
        self.assertEqual(self.text("hex-0-5"), "0xFFFF")
        self.assertEqual(self.text("signed-0-5"), "-1")
        self.assertIn("station 1 up", self.text("stations"))
        # A value picked for the trend is drawn.
        self.driver.find_element(By.ID, "trend-0-0").click()
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#trend polyline"))
        # Each block's reply times as a chart.
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#blocks rect")) > 0)
        if SCREENSHOT:
            self.driver.save_screenshot(SCREENSHOT)

        bound = b.max_age_s() + GREY_SLACK_S
        pulled = time.monotonic()
        b.tell_line("pull")
        self.wait(lambda: not self.valid(0) and not self.valid(1), bound,
                  "values still shown valid %.1f s after the cable was pulled" % bound)
        self.assertLess(time.monotonic() - pulled, bound)
        self.assertRegex(self.text("reason-0"), "not valid: (link down|given up|too old)")
        self.wait(lambda: "station 1 down" in self.text("stations"))
        self.assertIn("no reply", self.text("counters"))
        b.tell_line("plug")
        self.wait(lambda: self.valid(0) and self.valid(1) and self.shown() == self.expected())
        self.assertIn("station 1 up", self.text("stations"))

    def test_a_value_typed_into_a_cell_lands_in_the_controller(self):
        self.open(writes=True)
        b = self.bench
        self.driver.get(b.url() + "#token=" + b.token())
        self.driver.refresh()
        self.wait(lambda: self.text("val-0-3") == str(REGS[3]) and self.valid(0))
        self.driver.find_element(By.ID, "val-0-3").click()
        field = self.driver.find_element(By.ID, "edit-0-3")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("4321", Keys.ENTER)
        self.wait(lambda: self.text("wstate-0-3") == "done")
        self.assertEqual(b.controller("V0:10")[3], 4321)
        self.wait(lambda: self.text("val-0-3") == "4321" and self.valid(0))
        # A lamp takes a click: the bit turned over in the controller.
        self.driver.find_element(By.ID, "val-1-1").click()
        self.assertTrue(wait_until(lambda: any(w["pageWrite"] == "M1=1" for w in b.page_writes())))
        self.assertEqual(b.controller("M0:16")[1], 1)
        self.assertEqual([w["status"] for w in b.page_writes()], [1, 1])

    def test_no_write_without_the_token_or_from_another_origin(self):
        self.open(writes=True)
        b = self.bench
        self.wait(lambda: self.text("val-0-2") == str(REGS[2]) and self.valid(0))
        # The page itself, but no token typed.
        self.driver.find_element(By.ID, "val-0-2").click()
        self.driver.find_element(By.ID, "edit-0-2").send_keys(Keys.CONTROL, "a", "999", Keys.ENTER)
        self.wait(lambda: "refused" in self.text("wstate-0-2"))
        self.assertIn("no token", self.text("wstate-0-2"))
        # A page elsewhere that knows the token: the browser's preflight for
        # the token's header is refused, and a form-like POST has no token
        # and another Origin.
        other = OtherSite(b.url() + "write?var=0&element=2&value=999", b.token())
        self.addCleanup(other.close)
        self.driver.get(other.url)
        self.wait(lambda: self.driver.find_element(By.ID, "done").text.count(";") == 2)
        # Straight at the server, with the token but another Origin.
        request = urllib.request.Request(b.url() + "write?var=0&element=2&value=999", method="POST", headers={
            "Origin": "http://127.0.0.1:1", "X-LN-Token": b.token()})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=BOUND_S)
        self.assertEqual(refused.exception.code, 403)
        self.assertEqual(b.controller("V0:10")[2], REGS[2])
        self.assertEqual(b.page_writes(), [])


class OtherSite:
    """A page on another port of loopback that tries to make the browser
    write, both ways a script could."""

    def __init__(self, target, token):
        page = ("<!DOCTYPE html><html><body><p id='done'></p><script>"
                "const say = t => document.getElementById('done').textContent += t + ';';"
                "fetch(%s, {method: 'POST', headers: {'X-LN-Token': %s}}).then(r => say('header ' + r.status),"
                " e => say('header blocked'));"
                "fetch(%s, {method: 'POST', mode: 'no-cors'}).then(r => say('plain sent'),"
                " e => say('plain blocked'));"
                "</script></body></html>") % (json.dumps(target), json.dumps(token), json.dumps(target))

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass
        # A thread per connection: a browser's spare connection that never
        # asks for anything must not hold up the others, nor the shutdown.
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/" % self.server.server_port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Viewers(unittest.TestCase):
    """The bounds, with raw connections: no browser needed."""

    def setUp(self):
        self.bench = Bench()
        self.addCleanup(self.bench.close)
        m = re.match(r"http://([\d.]+):(\d+)/", self.bench.url())
        self.address = (m.group(1), int(m.group(2)))

    def events(self, small_buffer=False):
        s = socket.socket()
        if small_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(BOUND_S)
        s.connect(self.address)
        s.sendall(b"GET /events HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (self.address[0].encode(), self.address[1]))
        self.addCleanup(s.close)
        return s

    def state(self, s):
        """The next pass's state event on a stream being read."""
        data = b""
        while True:
            m = re.search(rb"\ndata: (\{\"pass\".*?)\n\n", data)
            if m:
                return json.loads(m.group(1))
            chunk = s.recv(65536)
            self.assertTrue(chunk, "the stream ended")
            data += chunk

    def test_a_viewer_that_stops_reading_is_dropped_and_at_most_eight_at_once(self):
        watcher = self.events()
        self.assertEqual(self.state(watcher)["dropped"], 0)
        self.events(small_buffer=True)  # never read
        self.assertTrue(wait_until(lambda: self.state(watcher)["dropped"] == 1))
        viewers = [self.events() for _ in range(7)]
        self.assertTrue(wait_until(lambda: self.state(watcher)["viewers"] == 8))
        for v in viewers:
            self.state(v)
        extra = self.events()
        head = extra.recv(4096)
        self.assertTrue(head.startswith(b"HTTP/1.1 503"), head)

    def test_writes_are_off_unless_asked_for(self):
        url = self.bench.url()
        request = urllib.request.Request(url + "write?var=0&element=0&value=5", method="POST",
                                         headers={"Origin": url.rstrip("/"), "X-LN-Token": "0" * 32})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=BOUND_S)
        self.assertEqual(refused.exception.code, 403)
        self.assertIn(b"--http-writes", refused.exception.read())
        self.assertEqual(self.bench.controller("V0:10"), REGS)

    def test_a_request_naming_another_host_is_refused(self):
        s = socket.create_connection(self.address, timeout=BOUND_S)
        self.addCleanup(s.close)
        s.sendall(b"GET / HTTP/1.1\r\nHost: rebound.example:%d\r\n\r\n" % self.address[1])
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 421"))


if __name__ == "__main__":
    unittest.main()
