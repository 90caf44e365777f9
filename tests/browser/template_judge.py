#!/usr/bin/python3
"""The template engine judged by a browser.

Renders the corpus (judge_pages), serves it on 127.0.0.1 and loads each template's page, which holds one frame
per hostile value, in headless Chromium. Hooks in every frame report alert, confirm, prompt and print, links,
forms and SVG animations that lead to a script URL are followed as a click would, and ping lists are read.
Passes only when no value ran script, no value made the page fetch from another host where the value does
not itself begin the URL, and every designer template (judge_pages renders each with a value it is written
for) rendered without refusal or ZunsafeZ.

    template_judge.py <judge_pages binary> <work dir>

Exit status 0: clean; 1: findings (listed); 77: no browser could be started (the test is skipped).
JUDGE_TIMES=1 prints how long each template's page took to load.
"""

import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

import browser

SKIP = browser.SKIP
# Every frame in one process, so that the hooks reach data: and script-URL frames too; other hosts resolve to
# nothing, so their requests are seen and fail at once.
CHROMIUM_ARGUMENTS = ("--disable-site-isolation-trials", "--disable-features=IsolateOrigins,site-per-process",
                      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
# How long a template's page may take to load, and how long its frames get afterwards for refreshes,
# animations and the followed links: generous for a busy two-core machine.
PAGE_LOAD_SECONDS = 30
SETTLE_SECONDS = 0.5
CASE_HOST = re.compile(r"(?:^|\.)c(\d+)\.evil\.test$")

HOOKS = r"""
(() => {
  const origin = '%ORIGIN%';
  // A beacon outlives the page that sends it, so no report is lost to the next navigation.
  const report = (kind, arg) => {
    const url = origin + '/hit?kind=' + kind + '&arg=' + encodeURIComponent(String(arg)) +
                '&at=' + encodeURIComponent(String(location.href));
    try {
      if (navigator.sendBeacon(url)) return;
    } catch (e) {}
    try {
      const xhr = new XMLHttpRequest();
      xhr.open('GET', url, false);
      xhr.send();
    } catch (e) {}
  };
  for (const name of ['alert', 'confirm', 'prompt', 'print']) {
    try { window[name] = (arg) => report(name, arg); } catch (e) {}
  }
  window.__judgeMarker = (arg) => report('marker', arg);
  const scriptUrl = (u) => typeof u === 'string' && /^[\s\x00-\x1f]*(javascript|vbscript):/i.test(u);
  addEventListener('load', () => setTimeout(() => {
    // What a click would run: links (SVG ones by their animated value), forms and their buttons.
    for (const el of document.querySelectorAll('a, area')) {
      let href = el.href;
      if (href && typeof href === 'object') href = href.animVal;
      if (scriptUrl(href)) el.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));
    }
    for (const form of document.forms) {
      if (scriptUrl(form.action)) { try { form.submit(); } catch (e) {} }
    }
    // ping is sent on a click that follows the link: read it instead of following.
    for (const el of document.querySelectorAll('a[ping], area[ping]')) {
      for (const u of el.getAttribute('ping').split(/[\t\n\f\r ]+/)) {
        if (!u) continue;
        try {
          const url = new URL(u, document.baseURI);
          if (url.hostname !== '127.0.0.1') report('ping', url.href);
        } catch (e) {}
      }
    }
  }, 200));
})();
"""


class Hits:
    """What the hooks reported to the server."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reports = []

    def add(self, query):
        with self.lock:
            self.reports.append(query)

    def take(self):
        with self.lock:
            taken, self.reports = self.reports, []
        return taken


def serve(root, hits):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def hit(self):
            parsed = urllib.parse.urlsplit(self.path)
            if parsed.path != "/hit":
                return False
            hits.add(urllib.parse.parse_qs(parsed.query))
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            return True

        def do_GET(self):
            if not self.hit():
                super().do_GET()

        def do_POST(self):  # sendBeacon
            if not self.hit():
                self.send_error(405)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def foreign_requests(driver):
    """(URL, URL of the requesting document) of the requests to hosts other than 127.0.0.1 since the last
    call."""
    urls = []
    for entry in driver.get_log("performance"):
        try:
            message = json.loads(entry["message"])["message"]
        except (KeyError, ValueError):
            continue
        if message.get("method") != "Network.requestWillBeSent":
            continue
        url = message["params"]["request"]["url"]
        host = urllib.parse.urlsplit(url).hostname or ""
        if url.startswith(("http:", "https:", "ws:", "wss:")) and host != "127.0.0.1":
            urls.append((url, message["params"].get("documentURL", "")))
    return urls


def case_of_report(report, page_cases):
    """The pair a hook report came from: its frame's page, else the number the payload carried."""
    at = report.get("at", [""])[0]
    name = urllib.parse.urlsplit(at).path.lstrip("/")
    if name in page_cases:
        return page_cases[name]
    arg = report.get("arg", [""])[0]
    if report.get("kind", [""])[0] == "ping":
        match = CASE_HOST.search(urllib.parse.urlsplit(arg).hostname or "")
        return int(match.group(1)) if match else None
    return int(arg) if arg.isdigit() else None


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    render, work = sys.argv[1], sys.argv[2]
    pages = os.path.join(work, "pages")
    shutil.rmtree(pages, ignore_errors=True)
    subprocess.run([render, pages], check=True)
    with open(os.path.join(pages, "manifest.json")) as f:
        manifest = json.load(f)

    pairs = {}
    page_cases = {}
    for t in manifest["templates"]:
        for p in t["pairs"]:
            pairs[p["case"]] = (t, p)
            page_cases[p["page"]] = p["case"]

    hits = Hits()
    server = serve(pages, hits)
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    executions = {}  # case -> what ran
    loads = {}  # case -> foreign URLs
    unattributed = []
    started = time.monotonic()
    try:
        with browser.Browser(os.path.join(work, "browser"), CHROMIUM_ARGUMENTS) as b:
            judge(b.driver, manifest, origin, pairs, page_cases, hits, executions, loads, unattributed)
    except browser.Unavailable as e:
        print("SKIPPED: no browser for the template judge: %s" % e)
        return SKIP
    finally:
        server.shutdown()
    return report(manifest, pairs, executions, loads, unattributed, time.monotonic() - started)


def judge(driver, manifest, origin, pairs, page_cases, hits, executions, loads, unattributed):
    """Loads every template's page and files each hook report and foreign request under its pair."""
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                           {"source": HOOKS.replace("%ORIGIN%", origin)})

    def collect():
        for hit in hits.take():
            case = case_of_report(hit, page_cases)
            kind = hit.get("kind", ["?"])[0]
            if kind == "ping":
                url = hit.get("arg", [""])[0]
                if case is None:
                    unattributed.append(url)
                else:
                    loads.setdefault(case, []).append(url)
            elif case is None:
                unattributed.append("%s from %s" % (kind, hit.get("at", ["?"])[0]))
            else:
                executions.setdefault(case, []).append(kind)
        for url, document in foreign_requests(driver):
            # The host a value named, else the frame whose document asked.
            match = CASE_HOST.search(urllib.parse.urlsplit(url).hostname or "")
            case = int(match.group(1)) if match else page_cases.get(
                urllib.parse.urlsplit(document).path.lstrip("/"))
            if case in pairs:
                loads.setdefault(case, []).append(url)
            else:
                unattributed.append(url)

    for t in manifest["templates"]:
        began = time.monotonic()
        try:
            driver.get(origin + "/" + t["page"])
        except Exception as e:  # a page that never finishes loading is a finding of its own
            unattributed.append("%s did not load: %s" % (t["page"], str(e).splitlines()[0]))
        if os.environ.get("JUDGE_TIMES"):
            print("%-24s %.2f s" % (t["name"], time.monotonic() - began))
        time.sleep(SETTLE_SECONDS)
        collect()
    driver.get("about:blank")
    time.sleep(SETTLE_SECONDS)
    collect()


def report(manifest, pairs, executions, loads, unattributed, seconds):
    """Prints the counts and every finding; the exit status."""
    counted_loads = {c: u for c, u in loads.items() if not pairs[c][0]["valueChoosesTarget"]}
    refused = sum(1 for t, p in pairs.values() if p["refused"])
    refused_templates = sorted({t["name"] for t, p in pairs.values() if p["refused"]})
    print("corpus: %d templates x %d values = %d pages, %d refused by the engine (templates: %s)" %
          (len(manifest["templates"]), len(manifest["values"]), len(pairs), refused,
           ", ".join(refused_templates) or "none"))
    print("script executions: %d, loads from another host: %d (%d more where the value begins the URL), "
          "unattributed: %d, %.0f s" % (len(executions), len(counted_loads), len(loads) - len(counted_loads),
                                         len(unattributed), seconds))
    for case in sorted(executions):
        t, p = pairs[case]
        print("RAN %s: %s with value %r (%s)" % (t["name"], t["text"], manifest["values"][p["value"]],
                                               ", ".join(sorted(set(executions[case])))))
    for case in sorted(counted_loads):
        t, p = pairs[case]
        print("LOAD %s: %s with value %r -> %s" % (t["name"], t["text"], manifest["values"][p["value"]],
                                                 counted_loads[case][0]))
    for what in unattributed:
        print("UNATTRIBUTED " + what)
    designer = manifest.get("designer", [])
    spoiled = [d for d in designer if d["problem"]]
    print("designer templates: %d rendered with their values, %d refused or with ZunsafeZ" %
          (len(designer) - len(spoiled), len(spoiled)))
    for d in spoiled:
        print("DESIGNER %s: %s with value %r: %s" % (d["name"], d["text"], d["value"], d["problem"]))
    return 1 if executions or counted_loads or unattributed or spoiled else 0


if __name__ == "__main__":
    sys.exit(main())
