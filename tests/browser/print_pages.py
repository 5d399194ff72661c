#!/usr/bin/env python3
"""Prints HTML pages to PDF (and a PNG of each page's top) with one headless Chromium for all of them.

usage: print_pages.py OUTPUT_FOLDER PAGE.html...

Chromium is driven over its DevTools pipe (file descriptors 3 and 4, messages ended by a NUL byte), so one
browser start serves every page. The n-th PAGE.html gives OUTPUT_FOLDER/n.pdf and OUTPUT_FOLDER/n.png (from 1).
"""
import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

TIMEOUT_SECONDS = 30


class Browser:
    def __init__(self, profile):
        exe = shutil.which("chromium") or shutil.which("chromium-browser")
        if not exe:
            sys.exit("chromium is not installed (scripts/deps.sh installs it)")
        args = [exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The browser reads commands on fd 3 and writes answers on fd 4: both are moved out of the way first,
        # since the pipes may have been given those very numbers (dup2 onto itself would keep close-on-exec).
        def child_fds():
            commands, answers = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(commands, 3)
            os.dup2(answers, 4)
        self.process = subprocess.Popen(args, preexec_fn=child_fds, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                sys.exit("chromium ended unexpectedly")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        wanted = self.send(method, params, session)
        while True:
            message = self.receive()
            if message.get("id") == wanted:
                if "error" in message:
                    sys.exit(f"{method}: {message['error']}")
                return message.get("result", {})
            self.events.append(message)

    def wait_event(self, name, session):
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == name and event.get("sessionId") == session:
                    del self.events[i]
                    return event
            self.events.append(self.receive())

    events = []

    def close(self):
        try:
            self.send("Browser.close")
            self.process.wait(timeout=TIMEOUT_SECONDS)
        except Exception:
            self.process.kill()


def print_page(browser, page, output, name):
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    browser.call("Page.enable", session=session)
    browser.call("Page.navigate", {"url": page.resolve().as_uri()}, session)
    browser.wait_event("Page.loadEventFired", session)
    pdf = browser.call("Page.printToPDF", {"preferCSSPageSize": True, "printBackground": True}, session)
    (output / (name + ".pdf")).write_bytes(base64.b64decode(pdf["data"]))
    browser.call("Emulation.setDeviceMetricsOverride",
                 {"width": 900, "height": 1200, "deviceScaleFactor": 1, "mobile": False}, session)
    png = browser.call("Page.captureScreenshot", {"format": "png"}, session)
    (output / (name + ".png")).write_bytes(base64.b64decode(png["data"]))
    browser.call("Target.closeTarget", {"targetId": target})


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    output = pathlib.Path(sys.argv[1])
    output.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kx-chromium-") as profile:
        browser = Browser(profile)
        try:
            for number, page in enumerate(sys.argv[2:], 1):
                print_page(browser, pathlib.Path(page), output, str(number))
        finally:
            browser.close()


if __name__ == "__main__":
    main()
