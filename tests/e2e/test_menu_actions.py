"""The menu's actions on the real binary, chosen from the keyboard as a user would: New Window,
Zoom In, Home and Check for Updates…."""

import http.server
import json
import time

from conftest import (
    activations,
    give_focus,
    page_load,
    screenshot,
    visible_windows,
    wait_until,
    xdotool,
)

ACTION_DEADLINE = 30.0
FORWARD_DEADLINE = 60.0
# The hosted test page: it tells the test server where it is and how far it is zoomed, when it
# loads and whenever its zoom changes. Its first visit to the root moves on to a deeper page, so
# that Home has a page to come back from.
STATE_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>vandrel state page</title></head>
<body style="background:#2060c0"><h1>hosted</h1>
<script>
  const report = () => fetch("/state", {
    method: "POST",
    body: JSON.stringify({
      path: location.pathname + location.search,
      zoom: document.documentElement.style.zoom,
    }),
  });
  new MutationObserver(report).observe(document.documentElement, {
    attributes: true,
    attributeFilter: ["style"],
  });
  report();
  if (location.pathname === "/" && !sessionStorage.getItem("moved")) {
    sessionStorage.setItem("moved", "1");
    location.replace("/deep?from=root");
  }
</script></body></html>"""
DEEP_PATH = "/deep?from=root"
UPDATES_TITLE = "vandrel updates"
CHECK_FAILED_TEXT = (
    "Could not check for updates. Check your connection and try again from Check for Updates\u2026"
)


def state_page_handler(page=STATE_PAGE):
    """A request handler class serving `page`, and the list of states the pages post."""
    states = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self._page(with_body=True)

        def do_HEAD(self):
            self._page(with_body=False)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            states.append(json.loads(body))
            self.send_response(204)
            self.end_headers()

        def _page(self, with_body):
            self.server.requests.append((time.monotonic(), self.command, self.path))
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            if with_body:
                self.wfile.write(page)

        def log_message(self, *arguments):
            pass

    return Handler, states


def wait_for_state(desktop, states, condition, what, after=0):
    """The first state posted after the first `after` ones that meets `condition`."""

    def found():
        desktop.check_running(what)
        return next((s for s in states[after:] if condition(s)), None)

    return wait_until(found, FORWARD_DEADLINE, what)


def start_on_state_page(start_desktop, hosted_origin):
    handler, states = state_page_handler()
    hosted_origin.serve(handler=handler)
    desktop = start_desktop()
    window = desktop.window()
    wait_for_state(desktop, states, lambda s: s["path"] == DEEP_PATH, "the deeper hosted page")
    return desktop, window, states


def test_new_window_opens_window_1_on_the_start_page_and_forwards(start_desktop, hosted_origin):
    desktop, window, states = start_on_state_page(start_desktop, hosted_origin)
    give_focus(desktop, window)

    xdotool("key", "--clearmodifiers", "ctrl+n")
    desktop.wait_for_record(page_load("page_load_finished", "start", "window-1"), "window-1")
    desktop.wait_for_record(
        page_load("page_load_finished", "hosted", "window-1"),
        "the hosted page in window-1",
        FORWARD_DEADLINE,
    )
    assert activations(desktop, "new") == 1
    assert len(visible_windows(desktop.process.pid, name="^vandrel$")) == 2
    records = desktop.records()
    # window-1 showed the start page before the hosted page, like main.
    loads = [
        r["context"]["surface"]
        for r in records
        if r["msg"] == "page_load_started" and r["context"]["window"] == "window-1"
    ]
    assert loads[0] == "start", loads
    assert not any("new_window_failed" in r["message"] for r in records), records


def test_zoom_in_twice_zooms_the_hosted_page_to_1_2(start_desktop, hosted_origin):
    desktop, window, states = start_on_state_page(start_desktop, hosted_origin)
    give_focus(desktop, window)
    wait_for_state(desktop, states, lambda s: s["zoom"] == "1", "Actual Size in the page")

    for wanted in (1.1, 1.2):
        xdotool("key", "--clearmodifiers", "ctrl+plus")
        state = wait_for_state(
            desktop,
            states,
            lambda s: s["zoom"] not in ("", "1") and abs(float(s["zoom"]) - wanted) < 1e-9,
            f"zoom {wanted}",
        )
        assert state["path"] == DEEP_PATH
    assert activations(desktop, "zoom-in") == 2
    zooms = [s["zoom"] for s in states if s["zoom"] not in ("", "1")]
    assert [round(float(z), 9) for z in zooms] == [1.1, 1.2], zooms


def test_home_goes_through_the_start_page_to_the_hosted_url(start_desktop, hosted_origin):
    desktop, window, states = start_on_state_page(start_desktop, hosted_origin)
    give_focus(desktop, window)
    start_pages = page_load("page_load_started", "start")
    before = sum(1 for r in desktop.records() if start_pages(r))
    posted = len(states)
    pressed_at = time.monotonic()

    xdotool("key", "--clearmodifiers", "ctrl+shift+h")
    wait_until(
        lambda: sum(1 for r in desktop.records() if start_pages(r)) > before,
        ACTION_DEADLINE,
        "the start page in main",
    )
    wait_for_state(desktop, states, lambda s: s["path"] == "/", "the hosted page again", posted)
    # The start page forwards to the hosted URL itself, not to the page Home was chosen on.
    pages = [
        path for at, method, path in hosted_origin.requests if method == "GET" and at > pressed_at
    ]
    assert pages == ["/"], pages
    assert activations(desktop, "home") == 1


def test_check_for_updates_shows_the_manual_error_dialog(start_desktop):
    desktop = start_desktop()
    window = desktop.window()
    # The automatic check fails silently first; a manual one started meanwhile would be dropped.
    automatic = desktop.wait_for_event("desktop_update_failed")
    assert automatic["context"]["manual"] is False
    give_focus(desktop, window)

    # The item has no accelerator: the menu bar from the keyboard, File wrapping left to Help,
    # its first item.
    xdotool("key", "--clearmodifiers", "--delay", "200", "F10", "Left", "Down", "Return")
    wait_until(
        lambda: visible_windows(desktop.process.pid, name=f"^{UPDATES_TITLE}$"),
        ACTION_DEADLINE,
        "the error dialog",
    )
    failed = desktop.wait_for_record(
        lambda r: r["msg"] == "desktop_update_failed" and r["context"]["manual"] is True,
        "the manual check's failure",
    )
    assert failed["context"]["operation"] == CHECK_FAILED_TEXT
    assert activations(desktop, "check-updates") == 1
    screenshot("manual-update-check-failed.png")
