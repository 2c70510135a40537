#!/usr/bin/python3
"""
The console in a real browser (Debian's chromium, headless, through
chromedriver) with the demo gateway connected: the page shows the device
connected and its twin, a telemetry message sent during the test, the
answer of test_echo invoked through its form, and a desired patch sent
through its form on both sides of the twin once the agent has applied it.
Keeps a screenshot in <build>/artefacts/console.png. Exit status 0 passed,
1 failed, 77 skipped (chromium cannot start here).
"""

import sys
sys.dont_write_bytecode = True   # keep the source tree clean

import base64
import json
import os
import shutil
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "run", "test"))

import scenarios                                                  # noqa: E402
from scenarios import Failure, check, wait_until                  # noqa: E402
from gateway_harness import Loopback_address, test_main, write_atomically  # noqa: E402

CONSOLE_PORT = 8480
CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
WIDTH = 1440


class Cannot_start(Exception):
    pass


class With_console(scenarios.Loopback):
    """The scenarios' loopback path, with the emulator's console at the hub's address."""

    def addresses(self):
        self.hub = Loopback_address(ports=(8883, 8443, CONSOLE_PORT))
        return self.hub, Loopback_address()

    def on_hub(self, argv):
        return argv + ["--console-address", self.hub.address,
                       "--console-port", str(CONSOLE_PORT)]


class Browser:
    """Headless chromium through chromedriver; everything it started ends with it."""

    def __init__(self):
        try:
            from selenium import webdriver
            from selenium.common.exceptions import WebDriverException
            from selenium.webdriver.chrome.service import Service
        except ImportError as e:
            raise Cannot_start("no selenium for python3 (%s)" % e)
        for program in (CHROMIUM, CHROMEDRIVER):
            if not os.access(program, os.X_OK):
                raise Cannot_start("no %s" % program)
        # selenium reaches chromedriver on loopback, never through a proxy
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            os.environ.pop(name, None)
        self.profile = tempfile.mkdtemp(prefix="console_chromium_")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=%d,1000" % WIDTH, "--user-data-dir=" + self.profile,
                         # nothing but the console: no updates, sync or proxies
                         "--no-proxy-server", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--no-first-run",
                         "--disable-default-apps", "--disable-extensions"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "SEVERE"})
        if os.geteuid() == 0:
            # chromium's sandbox refuses to run as root
            options.add_argument("--no-sandbox")
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except WebDriverException as e:
            shutil.rmtree(self.profile, True)
            raise Cannot_start("chromium does not start: %s" % str(e).strip())
        self.driver.set_page_load_timeout(20)
        self.driver.set_script_timeout(10)

    def text(self, element_id):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); return e ? e.textContent : null",
            element_id)

    def fill(self, element_id, value):
        element = self.driver.find_element("id", element_id)
        element.clear()
        element.send_keys(value)

    def click(self, element_id):
        self.driver.find_element("id", element_id).click()

    def wait_text(self, element_id, fragment, timeout, what):
        return wait_until(lambda: fragment in (self.text(element_id) or "") and
                          self.text(element_id), timeout, what)

    def screenshot(self, path):
        """The whole page, not only the window."""
        time.sleep(1.5)         # the highlights of fresh changes fade
        size = self.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                     "scale": 1}})
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def quit(self):
        """Fails if a chromium process outlives it (killed then)."""
        try:
            self.driver.quit()
            left = scenarios.kill_left_over(self.profile)
            check(not left, "chromium processes left running: %s" % left)
        finally:
            shutil.rmtree(self.profile, True)


def console_in_browser():
    browser = Browser()
    try:
        network = With_console()
        with scenarios.Gateway(network=network) as g:
            g.in_loop()
            with open(os.path.join(g.emu_dir, "emulator.json")) as f:
                url = json.load(f)["console"]
            check(url == "http://%s:%d/" % (network.hub.address, CONSOLE_PORT),
                  "console at %s" % url)
            browser.driver.get(url)
            check(browser.driver.title == "Hub emulator console",
                  "page title %r" % browser.driver.title)
            exercise(browser, g)
            path = os.path.join(os.path.dirname(os.path.abspath(scenarios.BIN)), "artefacts",
                                "console.png")
            browser.screenshot(path)
            print("screenshot: %s" % path)
    finally:
        browser.quit()


def exercise(browser, g):
    marker = uuid.uuid4().hex[:10]
    wait_until(lambda: browser.driver.execute_script(
        "const d = document.querySelector('#devices li[data-id=\"' + arguments[0] + '\"]');"
        "return d && d.dataset.connected === 'true'", g.device_id), 10,
        "the device shown connected")
    check(browser.text("device-id") == g.device_id, "device shown %r" % browser.text("device-id"))
    browser.wait_text("twin-reported", '"platform_state"', 15, "the reported properties")

    # telemetry sent now, by the agent from a changed state ROM
    write_atomically(g.sample("lte_state.xml"),
                     '<lte_state connected="no" operator="console-%s"/>\n' % marker)
    wait_until(lambda: [t for t in g.telemetry("lte") if marker in json.dumps(t)], 15,
               "the lte telemetry at the emulator")
    row = browser.wait_text("telemetry", "console-" + marker, 10, "the telemetry on the page")
    check("lte" in row, "telemetry row %r" % row)

    # a method through the page's form, answered by the agent
    browser.fill("method-name", "test_echo")
    browser.fill("method-payload", json.dumps({"message": "from the page " + marker}))
    browser.click("method-invoke")
    status = wait_until(lambda: browser.text("method-status") not in ("", "waiting") and
                        browser.text("method-status"), 25, "the method's answer")
    check(status == "200", "test_echo answered %r: %s" % (status, browser.text("method-meaning")))
    answer = json.loads(browser.text("method-answer"))
    check(answer == {"message": "from the page " + marker}, "answer shown %r" % answer)
    check(g.log_count("[agent] received direct method request for 'test_echo'") == 1,
          "the agent did not log the request")

    # a desired patch through the page's form; the agent reports what it applied
    router = {"@type": "config", "verbose": "no",
              "@content": [{"@type": "domain", "name": "console-" + marker}]}
    browser.fill("desired-properties", json.dumps({"nic_router_config": router}))
    browser.click("desired-send")
    sent = browser.wait_text("desired-result", "version", 10, "the sent patch's version")
    version = g.twin()["desired"]["$version"]
    check(sent.endswith("version %d" % version), "result %r, twin at version %d"
          % (sent, version))
    check(g.twin()["desired"]["nic_router_config"] == router, "desired at the emulator")
    browser.wait_text("desired-version", "version %d" % version, 5, "the desired version")
    browser.wait_text("twin-desired", "console-" + marker, 5, "the patch on the desired side")
    browser.wait_text("twin-reported", "console-" + marker, 20,
                      "the applied patch on the reported side")

    # the agent's log upload through the form, and its blob in the list
    log = "console-%s.log" % marker
    with open(os.path.join(g.root, "etc", "log", log), "wb") as f:
        f.write(b"x" * 1234)
    browser.fill("method-name", "upload_log_files")
    browser.fill("method-payload", "{}")
    browser.click("method-invoke")
    wait_until(lambda: browser.text("method-status") == "204", 25, "the upload's answer")
    row = browser.wait_text("blobs", log, 10, "the uploaded blob on the page")
    check("1.2 KiB" in row, "blob row %r" % row)

    # the page's JavaScript ran without errors
    errors = [e for e in browser.driver.get_log("browser") if e.get("level") == "SEVERE"]
    check(not errors, "browser console errors: %r" % errors)


def main():
    test_main(console_in_browser, Cannot_start, Failure)


if __name__ == "__main__":
    main()
