#!/usr/bin/env python3
"""The status page in a real browser.

Runs the demo (scripts/demo: broker, platform simulator, three station
simulators and the driver with the example configuration) on free ports,
opens the driver's status page in headless Chromium through chromedriver's
WebDriver HTTP API, and checks that the page's script filled in the three
devices and that their values change between two reads of the DOM. Saves a
screenshot of the page.

With --tls the demo runs every connection encrypted and the service port
asks for a token: the page is loaded over https with the token in the
address's fragment, and must fill in as above; before that the page,
loaded without a token, must ask for it and open with the token typed into
its form. Chromium does not know the
demo's own CA (its trust store is not the system's file), so this run alone
starts it with --ignore-certificate-errors; this script's own reads verify
the certificate against the demo's CA.

Exit status 0 on success, 1 on failure, 77 (a skip for CTest) when Chromium
or chromedriver is not installed. Only the standard library.

    tests/browser/status_page.py --build build [--tls] [--screenshot page.png]
"""

import argparse
import base64
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import sys
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVICES = ["env-01", "vib-01", "vib-02"]
SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=30, cafile=None, token=None):
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    ctx = ssl.create_default_context(cafile=cafile) if cafile else None
    with urllib.request.urlopen(req, timeout=timeout, context=ctx) as r:
        return json.loads(r.read().decode() or "null")


def wait_for(what, pred, bound, step=0.25):
    """Looks again every `step` until `pred` gives a true value or `bound`
    seconds pass: for states no event announces (a page's next fetch)."""
    end = time.monotonic() + bound
    last_error = None
    while time.monotonic() < end:
        try:
            value = pred()
            if value:
                return value
        except (OSError, urllib.error.URLError, ValueError, KeyError) as e:
            last_error = e
        time.sleep(step)
    raise RuntimeError(f"timed out after {bound} s waiting for {what}"
                       + (f" (last error: {last_error})" if last_error else ""))


class WebDriver:
    def __init__(self, port, extra_args=()):
        self.base = f"http://127.0.0.1:{port}"
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {
                "binary": shutil.which("chromium"),
                "args": ["--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--hide-scrollbars",
                         "--window-size=1280,760", "--force-device-scale-factor=1",
                         *extra_args],
            },
        }}}
        self.session = http("POST", self.base + "/session", caps, timeout=60)["value"]["sessionId"]

    def cmd(self, method, path, body=None):
        return http(method, f"{self.base}/session/{self.session}{path}", body)["value"]

    def script(self, source):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": []})

    def quit(self):
        try:
            http("DELETE", f"{self.base}/session/{self.session}", timeout=10)
        except OSError:
            pass


# What the page shows, read from its DOM: per device the rate cells and the
# tag values the page's script wrote, and the header's uptime.
READ_DOM = """
const out = {uptime: document.getElementById("uptime").textContent, devices: {}};
for (const row of document.querySelectorAll("tr.dev")) {
  const cells = row.querySelectorAll("td");
  const detail = row.nextElementSibling;
  const tags = {};
  for (const t of detail.querySelectorAll(".tag")) {
    tags[t.querySelector(".name").textContent] = t.querySelector(".val").textContent;
  }
  out.devices[row.dataset.device] = {
    state: cells[1].textContent, points: cells[2].textContent, datagrams: cells[3].textContent,
    tags: tags, bars: [...detail.querySelectorAll("svg path.line")].map((p) => p.getAttribute("d") || ""),
  };
}
return out;
"""


def filled(dom):
    """The DOM once every device shows tag values and a rate."""
    if sorted(dom["devices"]) != DEVICES:
        return None
    for d in dom["devices"].values():
        if d["state"] != "reading" or not d["tags"] or "–" in d["tags"].values():
            return None
        if not all(d["bars"]):  # every tag has a sparkline
            return None
        if not d["points"].replace(",", "").isdigit():
            return None
    return dom


def changed(first, dom):
    """The DOM once the uptime and a tag value of every device moved on."""
    if not filled(dom) or dom["uptime"] == first["uptime"]:
        return None
    for dev in DEVICES:
        if dom["devices"][dev]["tags"] == first["devices"][dev]["tags"]:
            return None
    return dom


def refused(url, cafile):
    """True once `url` answers 401."""
    try:
        http("GET", url, timeout=5, cafile=cafile)
    except urllib.error.HTTPError as e:
        return e.code == 401
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--screenshot", help="write the page's PNG here")
    ap.add_argument("--screenshot-after", type=int, default=12, metavar="SECONDS",
                    help="driver uptime before the screenshot (60 fills the sparklines)")
    ap.add_argument("--tls", action="store_true",
                    help="the demo encrypted, the service port over TLS with a token")
    args = ap.parse_args()

    chromium, chromedriver = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not chromedriver:
        print("SKIP: chromium or chromedriver is not installed "
              "(Debian packages chromium and chromium-driver; scripts/setup installs them)")
        return SKIP

    service_port = free_port()
    env = dict(os.environ, BUILD=os.path.abspath(args.build),
               DEMO_MQTT_PORT=str(free_port()), DEMO_PLATFORM_PORT=str(free_port()),
               DEMO_SERVICE_PORT=str(service_port))
    demo_args = ["bash", os.path.join(ROOT, "scripts", "demo"), "--headless", "90"]
    tls_dir = tempfile.TemporaryDirectory() if args.tls else None
    cafile = token = None
    browser_args = []
    scheme, fragment = "http", ""
    if args.tls:
        token = base64.urlsafe_b64encode(os.urandom(18)).decode()
        env.update(DEMO_TLS_DIR=tls_dir.name, DEMO_TOKEN=token,
                   DEMO_GATEWAY_TLS_PORT=str(free_port()))
        demo_args.append("--tls")
        cafile = os.path.join(tls_dir.name, "ca.pem")
        browser_args = ["--ignore-certificate-errors"]
        scheme, fragment = "https", "#token=" + token
    demo = subprocess.Popen(demo_args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    driver_port = free_port()
    chrome = None
    web = None
    status = 1
    try:
        page = f"{scheme}://127.0.0.1:{service_port}/"
        if args.tls:
            # Without the token the document is refused.
            wait_for("the service port to refuse a read without the token",
                     lambda: refused(page + "status.json", cafile), 60)
        wait_for("the driver's devices to read",
                 lambda: sum(d["state"] == "reading" and d["pointsWritten"] > 0
                             for d in http("GET", page + "status.json", timeout=5,
                                           cafile=cafile, token=token)["devices"]) == 3,
                 60)
        chrome = subprocess.Popen([chromedriver, f"--port={driver_port}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("chromedriver", lambda: http("GET", f"http://127.0.0.1:{driver_port}/status",
                                              timeout=5)["value"]["ready"], 30)
        web = WebDriver(driver_port, browser_args)
        if args.tls:
            # Without a token the page shows its form; the token typed there
            # opens it.
            web.cmd("POST", "/url", {"url": page})
            wait_for("the page to ask for the token", lambda: web.script(
                'return document.body.classList.contains("locked")'), 30)
            web.script('document.getElementById("token").value = ' + json.dumps(token) +
                       '; document.getElementById("login").requestSubmit(); return true;')
            wait_for("the page to show the devices after the form",
                     lambda: filled(web.script(READ_DOM)), 30)
            # Then the token handed over in the address's fragment, in a
            # tab that has none kept.
            web.script("sessionStorage.clear(); return true;")
        web.cmd("POST", "/url", {"url": page + fragment})
        first = wait_for("the page to show the three devices", lambda: filled(web.script(READ_DOM)), 30)
        second = wait_for("the page's values to change", lambda: changed(first, web.script(READ_DOM)), 15)
        for dev in DEVICES:
            print(f"{dev}: {first['devices'][dev]['tags']} -> {second['devices'][dev]['tags']}")
        print(f"uptime {first['uptime']} -> {second['uptime']}")
        if args.screenshot:
            # Some seconds more of sparkline make a better picture.
            wait_for("the screenshot's moment", lambda: http(
                "GET", page + "status.json", timeout=5, cafile=cafile,
                token=token)["driver"]["uptimeMs"] >= args.screenshot_after * 1000,
                args.screenshot_after + 30)
            wait_for("the page to catch up", lambda: changed(second, web.script(READ_DOM)), 15)
            png = base64.b64decode(web.cmd("GET", "/screenshot"))
            with open(args.screenshot, "wb") as f:
                f.write(png)
            print(f"screenshot: {args.screenshot} ({len(png)} bytes)")
        if args.tls:
            # The page took the token out of the address bar.
            url = web.cmd("GET", "/url")
            if "token=" in url:
                raise RuntimeError(f"the token stayed in the address: {url}")
        print("status page: values changed between two reads of the DOM"
              + (" (over TLS, with the token)" if args.tls else ""))
        status = 0
    except RuntimeError as e:
        print(f"FAIL: {e}")
    finally:
        if web:
            web.quit()
        if chrome:
            chrome.terminate()
            chrome.wait(timeout=10)
        # The demo stops what it started on SIGTERM.
        os.killpg(demo.pid, signal.SIGTERM)
        out, _ = demo.communicate(timeout=30)
        if status != 0 and out:
            print("--- demo output\n" + out.decode(errors="replace")[-2000:])
        if tls_dir:
            tls_dir.cleanup()
    return status


if __name__ == "__main__":
    sys.exit(main())
