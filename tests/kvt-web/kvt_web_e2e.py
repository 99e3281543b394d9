#!/usr/bin/env python3
"""kvt-web end to end, in a real browser, and against hostile HTTP clients.

PageTest: xrs-sim runs with KVTBridge, kvt-web in front of it (its station log in a folder of the
test's own), and headless Chromium (driven through chromedriver by Selenium) opens kvt-web's page:
the receiver, and the memories and scan view (lists from other programs' files, hits that another
program wrote into the station log, a read-only kvt-web beside it). SlowClientTest: kvt-web alone
(the state it serves says KVTBridge is not reachable) against connections that trickle, pages held
open and a peer the allow list refuses (slow_clients.py). ReadOnlyFromTest: a peer of a
--read-only-from network only watches. For the Windows build xrs-sim.exe (with
KVTBridge.dll) and kvt-web.exe run under Wine; the browser and the clients are always native.

Usage: kvt_web_e2e.py --bin DIR [--windows] [--screenshots DIR] TestClass.test_name ...
"""
import http.client
import http.server
import json
import os
import shutil
import socket
import sqlite3
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import free_port  # noqa: E402
import slow_clients as slow  # noqa: E402  trickling connections, held pages, a refused peer

BUILD = harness.Build(".")  # the build under test, set by main()
WINDOWS = False
SCREENSHOTS = ""
TIMEOUT = 30.0  # generous: the 32-bit programs may run under an emulator, the Windows ones under Wine
# kvt-web's bounds (docs/kvt-web.md): a request must have arrived within ARRIVAL_S; a peer holds at
# most PER_PEER connections; at most STREAMS event streams are open.
ARRIVAL_S = 5.0
PER_PEER = 64
STREAMS = 32
# What a GET /api/state beside hostile clients may take here: a correctness bound that holds on a
# loaded machine and under Wine (the bench measures the real time, bench/kvt-web). Before the
# clients were kept off the answering threads, the state was not answered at all while they went on.
STATE_BOUND_S = 2.0
# How soon each of 320 pages opening their event stream at once is answered, on the same terms. Not
# long ago the system's queue of connections waiting for their accept held 5, and the pages beyond
# those waited for the second, third... retry of their connect: up to 10 s.
HELD_BOUND_S = 5.0


def Simulator():
    return harness.Simulator(BUILD, receiver="G33DDC", tick=100)


# Lists as other programs write them (tests/kvt-scan/data/README.md says where each is from).
LIST_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kvt-scan", "data")


def program_path(path):
    """A file's path as the program under test names it: Wine's Z: drive for the Windows build."""
    path = os.path.abspath(path)
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


def KvtWeb(port, log, *options):
    return BUILD.start("kvt-web", "--port", str(port), "--station-log", program_path(log), *options,
                       ready="kvt-web: serving")


class PageTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("chromium") is None or shutil.which("chromedriver") is None:
            self.fail("chromium and chromium-driver are not installed (scripts/setup installs them)")
        harness.require_wine_display(self, WINDOWS)
        self.sim = harness.quit_when_done(self, Simulator())
        self.port = free_port()
        folder = tempfile.TemporaryDirectory(prefix="kvt-web-log-")
        self.addCleanup(folder.cleanup)
        self.log = os.path.join(folder.name, "station.db")
        self.web = KvtWeb(self.port, self.log)
        self.addCleanup(lambda: self.web.kill())
        self.url = "http://127.0.0.1:%d/" % self.port
        profile = tempfile.TemporaryDirectory(prefix="kvt-web-chromium-")
        self.addCleanup(profile.cleanup)
        self.browser = harness.headless_chromium(profile.name)
        self.addCleanup(self.browser.quit)
        self.browser.get(self.url)
        self.wait_page(lambda: self.frequency() == "9650000", "the page shows the frequency")

    def wait_page(self, condition, what):
        try:
            WebDriverWait(self.browser, TIMEOUT, poll_frequency=0.05).until(lambda _: condition())
        except Exception:
            self.fail("%s: not within %.0f s\nxrs-sim:\n%s\nkvt-web:\n%s\nconsole: %s" % (
                what, TIMEOUT, self.sim.output[-3000:], self.web.output[-2000:],
                self.browser.get_log("browser") if hasattr(self.browser, "get_log") else ""))

    def element(self, selector):
        return self.browser.find_element(By.CSS_SELECTOR, selector)

    def frequency(self):
        return self.element("#freq").get_attribute("data-value")

    def status(self):
        return self.element("#status").get_attribute("data-state")

    def state(self, **headers):
        request = urllib.request.Request(self.url + "api/state", headers=headers)
        with urllib.request.urlopen(request, timeout=TIMEOUT) as response:
            return json.loads(response.read())

    def test_page_shows_the_receiver(self):
        self.assertEqual("G33DDC", self.element("#receiver").text)
        self.wait_page(lambda: self.status() == "on", "the receiver shows as on")
        self.assertEqual("true", self.element('#modes button[data-mode="AM"]').get_attribute(
            "aria-pressed"))
        self.wait_page(lambda: self.element("#volume-value").text == "15 / 30", "volume 15 of 30")
        self.assertEqual("30", self.element("#volume").get_attribute("max"))
        self.wait_page(lambda: "dBm" in self.element("#meter-value").text, "an S-meter reading")
        # The frequency's digits: leading zeros are dimmed, the value reads in groups of three.
        self.assertEqual("0.009.650.000Hz", self.element("#freq").text.replace("\n", ""))
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            # The plot shows the level's history: let it gather half a minute first.
            self.wait_page(lambda: len(self.state()["history"]) >= 60, "30 s of level history")
            self.browser.refresh()
            self.wait_page(lambda: "dBm" in self.element("#meter-value").text, "the page again")
            self.wait_page(lambda: self.browser.execute_script(
                "const p = document.getElementById('plot');"
                "return p.width > 0 && p.getContext('2d').getImageData(0, 0, p.width, p.height)"
                ".data.some((v, i) => i % 4 === 3 && v > 0)"), "the plot drawn")
            self.browser.save_screenshot(os.path.join(SCREENSHOTS, "kvt-web-desktop.png"))
            self.browser.set_window_size(420, 1400)
            self.browser.save_screenshot(os.path.join(SCREENSHOTS, "kvt-web-phone.png"))

    def test_typing_scrolling_and_keys_retune_the_receiver(self):
        field = self.element("#freq-input")
        field.send_keys("7100k", Keys.ENTER)
        self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY 7100000"), self.sim.output)
        self.wait_page(lambda: self.frequency() == "7100000", "the page follows the typed value")
        kilohertz = self.element('#freq .digit[data-step="1000"]')
        ActionChains(self.browser).scroll_from_origin(
            ScrollOrigin.from_element(kilohertz), 0, -100).perform()
        self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY 7101000"), self.sim.output)
        self.wait_page(lambda: self.frequency() == "7101000", "the page follows the scroll")
        tens = self.element('#freq .digit[data-step="10000"]')
        self.browser.execute_script("arguments[0].focus()", tens)
        ActionChains(self.browser).send_keys(Keys.ARROW_UP).perform()
        self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY 7111000"), self.sim.output)
        self.wait_page(lambda: self.frequency() == "7111000", "the page follows the arrow key")
        # A click on the lower half of a digit tunes down by its step.
        ActionChains(self.browser).move_to_element_with_offset(
            tens, 0, tens.size["height"] // 4).click().perform()
        self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY 7101000", count=2), self.sim.output)
        self.wait_page(lambda: self.frequency() == "7101000", "the page follows the click")

    def test_operator_change_appears_without_reload(self):
        self.browser.execute_script("window.kvtWebTestMark = 1")
        self.sim.send_line("freq 9500000")
        self.wait_page(lambda: self.frequency() == "9500000", "the operator's frequency")
        self.sim.send_line("mode USB")
        self.wait_page(lambda: self.element('#modes button[data-mode="USB"]').get_attribute(
            "aria-pressed") == "true", "the operator's mode")
        self.sim.send_line("power 0")
        self.wait_page(lambda: self.status() == "off", "the receiver shows as off")
        # A set the receiver refuses while off is said so on the page.
        self.element('#modes button[data-mode="LSB"]').click()
        self.wait_page(lambda: "Not taken" in self.element("#message").text, "a refusal message")
        self.assertEqual(1, self.browser.execute_script("return window.kvtWebTestMark"))

    def test_smeter_moves(self):
        self.wait_page(lambda: "dBm" in self.element("#meter-value").text, "an S-meter reading")
        first = self.element("#meter-value").text
        self.wait_page(lambda: self.element("#meter-value").text != first, "the S-meter moving")
        width = self.element("#meter-bar").value_of_css_property("width")
        self.assertNotEqual("0px", width)

    def test_two_pages_stay_in_step(self):
        first = self.browser.current_window_handle
        self.browser.switch_to.new_window("tab")
        second = self.browser.current_window_handle
        self.browser.get(self.url)
        self.wait_page(lambda: self.frequency() == "9650000", "the second page")
        self.element('#modes button[data-mode="LSB"]').click()
        self.assertTrue(self.sim.wait_for("XRS_SET_MODE 4"), self.sim.output)
        self.browser.switch_to.window(first)
        self.wait_page(lambda: self.element('#modes button[data-mode="LSB"]').get_attribute(
            "aria-pressed") == "true", "the first page follows the second")
        self.element("#mute").click()
        self.assertTrue(self.sim.wait_for("XRS_SET_MUTE 1"), self.sim.output)
        self.browser.switch_to.window(second)
        self.wait_page(lambda: self.element("#mute").get_attribute("aria-pressed") == "true",
                       "the second page follows the first")

    def test_kvtbridge_stopped_and_started_again(self):
        self.sim.quit()
        self.wait_page(lambda: self.status() == "disconnected", "the page says disconnected")
        self.assertEqual("", self.frequency())  # nothing shown that the receiver does not report
        self.sim = harness.quit_when_done(self, Simulator())
        self.wait_page(lambda: self.status() == "on" and self.frequency() == "9650000",
                       "the page recovers by itself")

    def test_a_request_from_another_origin_is_refused(self):
        # An attacker's page on another origin (another port is another origin) tries what a
        # browser lets it try without kvt-web's consent.
        attack = """<!doctype html><title>attack</title><script>
const target = "%s";
const body = JSON.stringify({name: "mute", value: "1"});
Promise.allSettled([
  fetch(target, {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"}, body}),
  fetch(target, {method: "POST", headers: {"Content-Type": "application/json",
                 "X-KVT-Web-Token": "guess"}, body}),
  fetch(target, {method: "POST", mode: "no-cors", body: new Blob([body], {type: "application/json"})}),
]).then(() => { document.title = "done"; });
</script>""" % (self.url + "api/set")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                data = attack.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        evil = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=evil.serve_forever, daemon=True).start()
        self.addCleanup(evil.server_close)
        self.addCleanup(evil.shutdown)
        self.browser.get("http://127.0.0.1:%d/" % evil.server_address[1])
        self.wait_page(lambda: self.browser.title == "done", "the attack page's requests")
        # kvt-web answers a set only after KVTBridge has answered it: had one been carried out,
        # xrs-sim would already show it.
        self.assertNotIn("XRS_SET_MUTE", self.sim.output)
        self.wait_page(lambda: self.state()["mute"] is not None, "the mute state")
        self.assertEqual(0, self.state()["mute"])
        # The same refusals seen from outside the browser: a foreign origin, a rebinding name.
        for headers in [{"Origin": "http://127.0.0.1:%d" % evil.server_address[1]},
                        {"Host": "attacker.example:%d" % self.port}]:
            with self.assertRaises(urllib.error.HTTPError) as refused:
                self.state(**headers)
            self.assertEqual(403, refused.exception.code, headers)

    # ---- the memories and scan view ----------------------------------------------------------

    def open_memories(self):
        self.element("#view-memories").click()
        self.wait_page(lambda: self.element("#mem-log").text.startswith("station log:") or
                       self.element("#mem-watch").is_displayed(), "the memories view")

    # The table is drawn again as the lists are read again: rows are looked at and clicked from
    # the page's own script, never held between two steps.
    def rows(self, what="r.dataset.frequency"):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#channels tbody tr')].map(r => %s)" % what)

    def click_in_row(self, index, selector):
        self.browser.execute_script(
            "document.querySelectorAll('#channels tbody tr')[%d].querySelector('%s').click()"
            % (index, selector))

    def selected_list(self):
        return self.browser.execute_script("return document.getElementById('mem-list').value")

    def import_file(self, path):
        self.element("#import-file").send_keys(os.path.abspath(path))
        self.element('#import-form button[type="submit"]').click()
        self.wait_page(lambda: self.element("#import-result").get_attribute("data-outcome") and
                       not self.element("#import-file").get_attribute("value").endswith(
                           os.path.basename(path)) or "Not imported" in
                       self.element("#import-result").text, "the import's outcome")
        return self.element("#import-result").text

    def exported(self, link):
        href = self.element(link).get_attribute("href")
        with urllib.request.urlopen(href, timeout=TIMEOUT) as response:
            return response.read().decode(), response.headers["Content-Disposition"]

    def test_memories_a_channel_added_a_file_imported_and_exported(self):
        self.open_memories()
        self.assertFalse(self.element("#receiver-view").is_displayed())
        self.wait_page(lambda: self.element("#scan-state").text == "no scanner in this program",
                       "the scan says there is no scanner")
        self.assertFalse(self.element("#scan-start").is_enabled())
        # The receiver's frequency, mode and bandwidth as a channel of a new list.
        self.element("#add-name").send_keys("Broadcast")
        self.element("#add-group").send_keys("SW")
        self.element('#add-form button[type="submit"]').click()
        self.wait_page(lambda: self.rows() == ["9650000"], "the channel added")
        self.assertEqual("Memories", self.selected_list())
        self.assertEqual([["Broadcast", "9.650\u2009000", "AM"]],
                         self.rows("[...r.cells].slice(0, 3).map(c => c.textContent)"))
        # Tuned back to it from elsewhere.
        self.sim.send_line("freq 9500000")
        self.wait_page(lambda: self.frequency() == "9500000", "the operator's frequency")
        self.click_in_row(0, "button.tune")
        self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY 9650000"), self.sim.output)

        # A file as CHIRP writes it, read by the server, listed, locked out, exported.
        source = os.path.join(LIST_DATA, "chirp-us-calling-frequencies.csv")
        said = self.import_file(source)
        self.assertIn("Imported 4 channels from CHIRP CSV as chirp-us-calling-frequencies", said)
        self.wait_page(lambda: self.selected_list() == "chirp-us-calling-frequencies" and
                       len(self.rows()) == 4, "the imported list shown")
        self.assertEqual(["52525000", "146520000", "223500000", "446000000"], self.rows())
        self.click_in_row(1, "input.lockout")
        self.wait_page(lambda: self.rows("r.className") == ["", "locked", "", ""], "the lockout")
        text, disposition = self.exported("#export-chirp")
        lines = text.splitlines()
        self.assertTrue(lines[0].startswith("Location,Name,Frequency"), lines[0])
        self.assertEqual(5, len(lines), text)
        self.assertIn("146.520000", lines[2])
        self.assertIn('filename="chirp-us-calling-frequencies-chirp.csv"', disposition)
        text, _ = self.exported("#export-gqrx")
        self.assertIn("446000000", text)
        # A hostile file is refused whole, its fault named; the lists stay as they were.
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        hostile = os.path.join(folder.name, "Frequencies.xml")
        with open(hostile, "w") as f:
            f.write('<?xml version="1.0"?><!DOCTYPE a [<!ENTITY x "y">]><ArrayOfMemoryEntry/>')
        said = self.import_file(hostile)
        self.assertIn("Not imported", said)
        self.assertIn("DOCTYPE", said)
        self.assertEqual(["Memories", "chirp-us-calling-frequencies"], self.browser.execute_script(
            "return [...document.querySelectorAll('#mem-list option')].map(o => o.value)"))

    def test_memories_hits_another_program_logged_and_a_read_only_page(self):
        self.open_memories()  # the log is made
        self.import_file(os.path.join(LIST_DATA, "gqrx-bookmarks.csv"))
        self.wait_page(lambda: len(self.rows()) > 0, "the imported list")
        # Another program (as a kvt-scan started by hand) logs hits while this kvt-web is down.
        self.web.kill()
        now = int(time.time() * 1000)
        with sqlite3.connect(self.log) as db:
            db.executemany(
                "INSERT INTO hits(start_ms, end_ms, frequency_hz, channel, mode, peak_dbm,"
                " mean_dbm, list) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                [(now - 60000 * i, now - 60000 * i + 4200, 7074000 + 1000 * i, "FT8 %d" % i, "USB",
                  -62.5 - i, -70.0 - i, "gqrx-bookmarks") for i in range(3)])
        db.close()
        self.web = KvtWeb(self.port, self.log)
        self.browser.get(self.url + "#memories")
        self.wait_page(lambda: self.browser.execute_script(
            "return [...document.querySelectorAll('#hits tbody tr')].map(r => r.dataset.frequency)")
            == ["7074000", "7075000", "7076000"], "the hits, newest first")
        if SCREENSHOTS:
            os.makedirs(SCREENSHOTS, exist_ok=True)
            self.browser.set_window_size(1000, 1500)
            self.browser.save_screenshot(os.path.join(SCREENSHOTS, "kvt-web-memories-desktop.png"))
            self.browser.set_window_size(420, 2000)
            self.browser.save_screenshot(os.path.join(SCREENSHOTS, "kvt-web-memories-phone.png"))
            self.browser.set_window_size(1000, 1200)
        # A read-only kvt-web on the same log: it shows the lists and hits, and offers no change.
        port = free_port()
        watcher = KvtWeb(port, self.log, "--read-only")
        self.addCleanup(watcher.kill)
        self.browser.get("http://127.0.0.1:%d/#memories" % port)
        self.wait_page(lambda: self.element("#mem-watch").is_displayed() and len(self.rows()) > 0,
                       "the read-only page's lists")
        for hidden in ("#add-form", "#import-form", "#mem-delete"):
            self.assertFalse(self.element(hidden).is_displayed(), hidden)
        self.assertEqual([[False, True]], self.rows(
            "[r.querySelector('button.tune').checkVisibility(), "
            "r.querySelector('input.lockout').disabled]")[:1])
        token = self.browser.execute_script(
            "return document.querySelector('meta[name=kvt-web-token]').content")
        request = urllib.request.Request(
            "http://127.0.0.1:%d/api/lists/create" % port, data=b'{"name": "x"}', method="POST",
            headers={"Content-Type": "application/json", "X-KVT-Web-Token": token})
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(request, timeout=TIMEOUT)
        self.assertEqual(403, refused.exception.code)


def raw_get(peer, port, path="/api/state"):
    """A whole GET sent at once from `peer`: the answer's status, or None when the connection is
    closed without a byte of answer."""
    s = slow.connect_from(peer, "127.0.0.1", port, TIMEOUT)
    s.setblocking(True)
    with s:
        try:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path.encode(), port))
            head = s.recv(4096)
        except OSError:  # a reset: closed without an answer
            return None
    return int(head.split(b" ")[1]) if head else None


def closed_by_server(s, seconds):
    """Whether the server ends the connection (end of stream or a reset) within `seconds`."""
    s.settimeout(seconds)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


class SlowClientTest(unittest.TestCase):
    def setUp(self):
        for address in (slow.REFUSED_PEER, slow.ADMITTED_PEER):
            why = slow.extra_address(address)
            if why:
                self.skipTest("needs a second peer address: " + why)
        self.port = free_port()
        self.web = BUILD.start("kvt-web", "--port", str(self.port), "--listen", "0.0.0.0",
                               "--allow", slow.ADMITTED_PEER, ready="kvt-web: serving")
        self.addCleanup(self.web.kill)

    def test_a_refused_peer_is_closed_at_accept_unanswered(self):
        # A whole request: an admitted peer is answered, a refused one is closed without a word
        # (no 403 for which its request would first have to be read).
        for peer, status in ((slow.REFUSED_PEER, None), (slow.ADMITTED_PEER, 200),
                             ("127.0.0.3", 200)):
            self.assertEqual(status, raw_get(peer, self.port), peer)
        # Nothing sent: the refused connection is closed while an admitted one is still waited on.
        quiet = slow.connect_from("127.0.0.3", "127.0.0.1", self.port)
        refused = slow.connect_from(slow.REFUSED_PEER, "127.0.0.1", self.port)
        opened = time.monotonic()
        with quiet, refused:
            self.assertTrue(closed_by_server(refused, ARRIVAL_S - 1))
            self.assertLess(time.monotonic() - opened, ARRIVAL_S - 1)
            self.assertFalse(closed_by_server(quiet, 0.1))

    def test_trickling_connections_leave_the_state_answered(self):
        # 300 admitted connections from five addresses and 300 from a refused peer, each sending
        # one header line every 2 s and never the end of its head, for two arrival times.
        admitted = ["127.0.0.%d" % i for i in range(10, 15)]
        tricklers = [slow.Tricklers("127.0.0.1", self.port, admitted, 60).start(),
                     slow.Tricklers("127.0.0.1", self.port, [slow.REFUSED_PEER], 300).start()]
        times = []
        ends = time.monotonic() + 2.5 * ARRIVAL_S
        try:
            while time.monotonic() < ends:
                times.append(slow.timed_state(self.port, STATE_BOUND_S))
                time.sleep(0.1)
        finally:
            for trickler in tricklers:
                trickler.stop()
        self.assertNotIn(None, times, "a GET /api/state not answered within %s s" % STATE_BOUND_S)
        slowest = max(times)
        print("GET /api/state beside the tricklers: %d answered, the slowest in %.1f ms"
              % (len(times), slowest * 1000))
        for trickler in tricklers:
            self.assertEqual(0, trickler.answered)  # a head that never ends is never answered
            self.assertEqual(0, trickler.unreachable)
        # The admitted ones are cut when their time is up, not before; the refused ones at once.
        cut = [t for peer in admitted for t in tricklers[0].closed[peer]]
        self.assertGreaterEqual(len(cut), 300)
        self.assertGreater(min(cut), ARRIVAL_S - 0.5)
        self.assertLess(max(cut), ARRIVAL_S + TIMEOUT / 3)
        refused = tricklers[1].closed[slow.REFUSED_PEER]
        self.assertGreaterEqual(len(refused), 300)
        self.assertLess(max(refused), ARRIVAL_S - 0.5)

    def test_a_peer_holds_at_most_its_share_of_connections(self):
        peer = "127.0.0.20"
        held = []
        for _ in range(PER_PEER):  # each answered and kept open for the next request
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT,
                                                    source_address=(peer, 0))
            self.addCleanup(connection.close)
            connection.request("GET", "/api/state")
            self.assertEqual(200, connection.getresponse().status)
            connection.sock.settimeout(TIMEOUT)
            held.append(connection)
        one_more = slow.connect_from(peer, "127.0.0.1", self.port)
        with one_more:
            self.assertTrue(closed_by_server(one_more, ARRIVAL_S - 1))
        self.assertEqual(200, raw_get("127.0.0.21", self.port))  # other peers are not held back
        for connection in held:
            connection.close()
        # The connections given up count no more.
        harness.poll_until(lambda: raw_get(peer, self.port) == 200, TIMEOUT)

    def test_held_pages_are_each_answered(self):
        # 320 pages open their event stream at once, 32 from each of ten addresses: as many as
        # may hold one get it, the others are told there is no room, and the state is still
        # answered while they are held.
        peers = ["127.0.1.%d" % i for i in range(1, 11)]
        sockets, results = slow.held_pages(self.port, peers, 32, HELD_BOUND_S)
        try:
            statuses = [status for status, _ in results]
            self.assertNotIn(None, statuses)
            self.assertEqual(STREAMS, statuses.count(200))
            self.assertEqual(len(statuses) - STREAMS, statuses.count(503))
            print("320 held pages: each answered, the slowest in %.1f ms"
                  % (max(t for _, t in results) * 1000))
            answered = slow.timed_state(self.port, STATE_BOUND_S)
            self.assertIsNotNone(answered)
        finally:
            for s in sockets:
                s.close()


class ReadOnlyFromTest(unittest.TestCase):
    """--read-only-from: an admitted peer in the network named only watches, the others change."""

    def setUp(self):
        why = slow.extra_address(slow.ADMITTED_PEER)
        if why:
            self.skipTest("needs a second peer address: " + why)
        self.port = free_port()
        folder = tempfile.TemporaryDirectory(prefix="kvt-web-log-")
        self.addCleanup(folder.cleanup)
        self.web = KvtWeb(self.port, os.path.join(folder.name, "station.db"), "--listen", "0.0.0.0",
                          "--allow", slow.ADMITTED_PEER, "--read-only-from", slow.ADMITTED_PEER)
        self.addCleanup(self.web.kill)

    def ask(self, peer, method, path, body=None, token=""):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT,
                                                source_address=(peer, 0))
        self.addCleanup(connection.close)
        headers = {"Content-Type": "application/json", "X-KVT-Web-Token": token} if body else {}
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, response.read().decode()

    def test_a_peer_of_the_network_watches_and_another_changes(self):
        status, page = self.ask("127.0.0.3", "GET", "/")
        self.assertEqual(200, status)
        token = page.split('name="kvt-web-token" content="')[1].split('"')[0]
        for peer, read_only, created in ((slow.ADMITTED_PEER, True, 403), ("127.0.0.3", False, 200)):
            status, lists = self.ask(peer, "GET", "/api/lists")
            self.assertEqual(200, status, lists)
            self.assertEqual(read_only, json.loads(lists)["readOnly"], peer)
            status, answer = self.ask(peer, "POST", "/api/lists/create",
                                      json.dumps({"name": peer}), token)
            self.assertEqual(created, status, answer)
        status, lists = self.ask("127.0.0.3", "GET", "/api/lists")
        self.assertEqual(["127.0.0.3"], json.loads(lists)["lists"])


def take_screenshots(options):
    global SCREENSHOTS
    SCREENSHOTS = os.path.abspath(options.screenshots) if options.screenshots else ""


if __name__ == "__main__":
    harness.main(__name__, takes=("WINDOWS",),
                 add_arguments=lambda parser: parser.add_argument("--screenshots", default=""),
                 configure=take_screenshots)
