#!/usr/bin/env python3
"""kvt-web end to end, in a real browser.

xrs-sim runs with KVTBridge, kvt-web in front of it, and headless Chromium (driven through
chromedriver by Selenium) opens kvt-web's page. For the Windows build xrs-sim.exe (with
KVTBridge.dll) and kvt-web.exe run under Wine; the browser is always the native one.

Usage: kvt_web_e2e.py --bin DIR [--windows] [--screenshots DIR] TestClass.test_name ...
"""
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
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

BUILD = harness.Build(".")  # the build under test, set by main()
WINDOWS = False
SCREENSHOTS = ""
TIMEOUT = 30.0  # generous: the 32-bit programs may run under an emulator, the Windows ones under Wine


def Simulator():
    return harness.Simulator(BUILD, receiver="G33DDC", tick=100)


def KvtWeb(port):
    return BUILD.start("kvt-web", "--port", str(port), ready="kvt-web: serving")


class PageTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("chromium") is None or shutil.which("chromedriver") is None:
            self.fail("chromium and chromium-driver are not installed (scripts/setup installs them)")
        harness.require_wine_display(self, WINDOWS)
        self.sim = harness.quit_when_done(self, Simulator())
        self.port = free_port()
        self.web = KvtWeb(self.port)
        self.addCleanup(self.web.kill)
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


def take_screenshots(options):
    global SCREENSHOTS
    SCREENSHOTS = os.path.abspath(options.screenshots) if options.screenshots else ""


if __name__ == "__main__":
    harness.main(__name__, takes=("WINDOWS",),
                 add_arguments=lambda parser: parser.add_argument("--screenshots", default=""),
                 configure=take_screenshots)
