#!/usr/bin/env python3
"""kvt-hub's web bridge in a real browser.

xrs-sim runs with KVTBridge, kvt-hub in front of it with its web and CAT bridges, and headless
Chromium (driven through chromedriver by Selenium) opens the hub's page: the page shows the
receiver, a frequency typed into it reaches the receiver, and a CAT program on the hub's other
bridge reads it back, all through the hub's one receiver feed; a read-only web bridge's page
changes nothing. For the Windows build xrs-sim.exe
(with KVTBridge.dll) and kvt-hub.exe run under Wine (the icon on the session's display); the
browser is always the native one.

Usage: kvt_hub_browser.py --bin DIR [--windows] TestClass.test_name ...
"""
import os
import shutil
import sys
import tempfile
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xrs_harness as harness  # noqa: E402  starting, waiting on and stopping the programs
from xrs_harness import free_port  # noqa: E402

BUILD = harness.Build(".")  # the build under test, set by main()


class HubPageTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("chromium") is None or shutil.which("chromedriver") is None:
            self.fail("chromium and chromium-driver are not installed (scripts/setup installs them)")
        harness.require_wine_display(self, BUILD.windows)
        self.sim = harness.quit_when_done(self, harness.Simulator(BUILD, receiver="G33DDC",
                                                                  tick=100))
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.ports = {"web": free_port(), "cat": free_port()}
        self.settings = os.path.join(folder.name, "kvt-hub.ini")
        self.start_hub()
        self.addCleanup(lambda: self.hub.kill())
        profile = tempfile.TemporaryDirectory(prefix="kvt-hub-chromium-")
        self.addCleanup(profile.cleanup)
        self.browser = harness.headless_chromium(profile.name)
        self.addCleanup(self.browser.quit)
        self.browser.get("http://127.0.0.1:%d/" % self.ports["web"])

    def start_hub(self, web_lines=""):
        with open(self.settings, "w", newline="") as f:
            f.write("[rigctld]\r\nenabled = no\r\n[cat]\r\nport = %d\r\n[web]\r\nport = %d\r\n%s"
                    % (self.ports["cat"], self.ports["web"], web_lines))
        self.hub = BUILD.start("kvt-hub", "--settings", self.settings,
                               ready="web bridge listening on 127.0.0.1:%d" % self.ports["web"])

    def wait_page(self, condition, what):
        try:
            WebDriverWait(self.browser, BUILD.timeout, poll_frequency=0.05).until(
                lambda _: condition())
        except Exception:
            self.fail("%s: not within %.0f s\nxrs-sim:\n%s\nkvt-hub:\n%s" % (
                what, BUILD.timeout, self.sim.output[-3000:], self.hub.output[-2000:]))

    def element(self, selector):
        return self.browser.find_element(By.CSS_SELECTOR, selector)

    def cat_frequency(self):
        return harness.cat_ask_once(self.ports["cat"], "FA;", BUILD.timeout)

    def test_the_page_shows_the_receiver_and_retunes_it_for_every_bridge(self):
        self.wait_page(lambda: self.element("#freq").get_attribute("data-value") == "9650000",
                       "the page shows the frequency")
        self.assertEqual("G33DDC", self.element("#receiver").text)
        self.wait_page(lambda: self.element("#status").get_attribute("data-state") == "on",
                       "the receiver shows as on")
        self.element("#freq-input").send_keys("7100k", Keys.ENTER)
        self.assertTrue(self.sim.wait_for("XRS_SET_FREQUENCY 7100000"), self.sim.output)
        self.wait_page(lambda: self.element("#freq").get_attribute("data-value") == "7100000",
                       "the page follows the typed value")
        self.assertEqual("FA00007100000;", self.cat_frequency())

    def test_a_read_only_web_bridge_shows_the_receiver_and_changes_nothing(self):
        self.hub.kill()
        self.start_hub("read-only = yes\r\n")
        self.assertIn("read-only", self.hub.output)
        self.browser.get("http://127.0.0.1:%d/" % self.ports["web"])
        self.wait_page(lambda: self.element("#freq").get_attribute("data-value") == "9650000",
                       "the page shows the frequency")
        self.element("#freq-input").send_keys("7100k", Keys.ENTER)
        self.wait_page(lambda: "only watches" in self.element("#message").text,
                       "the page says it only watches")
        self.assertNotIn("XRS_SET_FREQUENCY", self.sim.output)
        self.assertEqual("FA00009650000;", self.cat_frequency())


if __name__ == "__main__":
    harness.main(__name__)
