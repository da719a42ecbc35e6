"""Pop-ups and the system-browser hand-off on the real binary: the hosted test page opens
windows and links, test programs registered through XDG in the test home stand in for the
default browser and mail program, and a local sign-in server records every connection."""

import json
import os
import pathlib
import socket
import subprocess
import threading
import urllib.parse

import pytest

from conftest import colour_count, screenshot, visible_windows, wait_until, xdotool

SIGN_IN_PORT = 47815
SIGN_IN_URL = f"https://127.0.0.1:{SIGN_IN_PORT}/signin?state=e2e"
# Where the opener's own connections go.
OWN_PORT = 47816
LINK_URL = "http://127.0.0.1:47813/elsewhere"
MAIL_URL = "mailto:support@example.test?subject=vandrel"
POPUP_TITLE = "Open in browser"
LOG_TARGET = "vandrel_desktop::external_windows"
FAILURE_TEXT = (
    "The default browser could not be opened. Close this window and try opening the sign-in "
    "page again."
)
# A blank window has one colour; one showing text has several.
RENDERED_COLOURS = 3
DEADLINE = 60.0

# The hosted page's part that every scenario shares: reports go back to the hosted origin as
# GET /report?<JSON>.
PAGE_START = """<!doctype html><html><head><title>vandrel hosted test page</title><script>
const report = (value) => fetch('/report?' + encodeURIComponent(JSON.stringify(value)));
const until = (condition, then) => {
  const timer = setInterval(() => { if (condition()) { clearInterval(timer); then(); } }, 50);
};
"""


def hosted_page(script, body=""):
    return (PAGE_START + script + "</script></head><body>" + body + "</body></html>").encode()


def sign_in_popup_page(features, condition, then):
    """A page that opens a pop-up with the window `features`, reports that, sends the pop-up to
    the sign-in page and runs `then` once `condition` holds (both JavaScript about `popup`)."""
    return hosted_page(
        f"""
window.addEventListener('load', () => {{
  const popup = window.open('about:blank', '', {json.dumps(features)});
  report({{step: 'opened', opened: !!popup}});
  popup.location.href = {json.dumps(SIGN_IN_URL)};
  until(() => {condition}, () => {then});
}});
"""
    )


class SignInServer:
    """Listens where the pop-ups are sent and counts every connection; none may come. On another
    port it stands for a server the opener itself may reach."""

    def __init__(self, port=SIGN_IN_PORT):
        self.connections = 0
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(16)
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            self.connections += 1
            connection.close()

    def stop(self):
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._thread.join(timeout=10)


@pytest.fixture
def sign_in_server():
    server = SignInServer()
    yield server
    server.stop()


def system_data_without_applications(folder):
    """A stand-in for the system's data folders that holds all of /usr/share but its programs,
    so that no browser installed on the machine answers for the test."""
    folder.mkdir()
    for entry in pathlib.Path("/usr/share").iterdir():
        if entry.name != "applications":
            (folder / entry.name).symlink_to(entry)
    return folder


def register_handlers(home, tmp_path, handlers):
    """Registers in the test home a program per name in `handlers` (name -> URL schemes) that
    appends the URL it is given to `<name>.txt`; returns the environment that makes these the
    only handlers, and the record files."""
    applications = home / ".local" / "share" / "applications"
    applications.mkdir(parents=True)
    config = home / ".config"
    config.mkdir(parents=True, exist_ok=True)
    recorder = tmp_path / "record-url.sh"
    recorder.write_text('#!/bin/sh\nprintf \'%s\\n\' "$2" >> "$1"\n')
    recorder.chmod(0o755)
    defaults = []
    records = {}
    for name, schemes in handlers.items():
        records[name] = tmp_path / f"{name}.txt"
        mime_types = [f"x-scheme-handler/{scheme}" for scheme in schemes]
        (applications / f"test-{name}.desktop").write_text(
            "[Desktop Entry]\nType=Application\n"
            f"Name=Test {name}\nExec={recorder} {records[name]} %u\n"
            f"MimeType={';'.join(mime_types)};\n"
        )
        defaults += [f"{mime}=test-{name}.desktop" for mime in mime_types]
    (config / "mimeapps.list").write_text("[Default Applications]\n" + "\n".join(defaults) + "\n")
    empty = tmp_path / "xdg-config-dirs"
    empty.mkdir()
    env = {
        "XDG_DATA_DIRS": str(system_data_without_applications(tmp_path / "xdg-data-dirs")),
        "XDG_CONFIG_DIRS": str(empty),
    }
    return env, records


def recorded(path):
    return path.read_text().splitlines() if path.exists() else []


def reports(origin):
    """What the hosted page reported so far, in order."""
    found = []
    for _, _, path in origin.requests:
        if path.startswith("/report?"):
            found.append(json.loads(urllib.parse.unquote(path.split("?", 1)[1])))
    return found


def wait_for_report(desktop, origin, step, deadline=DEADLINE):
    def found():
        desktop.check_running(f"the page reported {step}")
        return next((r for r in reports(origin) if r.get("step") == step), None)

    return wait_until(found, deadline, f"the page's report {step}")


def start(start_desktop, tmp_path, handlers):
    home = tmp_path / "home"
    home.mkdir()
    env, records = register_handlers(home, tmp_path, handlers)
    return start_desktop(home, env), records


def own_failures(desktop):
    """The pop-up module's failure texts in the log, with their levels."""
    return [
        (r["level"], r["message"])
        for r in desktop.records()
        if r["msg"] == "native_log" and r["context"] == {"target": LOG_TARGET}
    ]


def requested_paths(origin):
    return [path for _, _, path in origin.requests]


def test_a_popup_sent_to_a_sign_in_page_hands_it_to_the_browser_and_closes(
    start_desktop, hosted_origin, sign_in_server, tmp_path
):
    hosted_origin.serve(
        sign_in_popup_page(
            "width=480,height=320", "popup.closed", "report({step: 'closed'})"
        )
    )
    desktop, records = start(start_desktop, tmp_path, {"browser": ["http", "https"]})
    assert wait_for_report(desktop, hosted_origin, "opened")["opened"] is True
    wait_until(lambda: recorded(records["browser"]), DEADLINE, "the test browser's URL")
    wait_for_report(desktop, hosted_origin, "closed")
    assert recorded(records["browser"]) == [SIGN_IN_URL]
    assert sign_in_server.connections == 0
    assert not any("signin" in path for path in requested_paths(hosted_origin))
    # Hidden all along: the main window is the only one ever mapped.
    assert visible_windows(desktop.process.pid) == [desktop.window()]
    assert own_failures(desktop) == []


def test_a_popup_opened_on_an_empty_url_is_sent_to_the_sign_in_page_later(
    start_desktop, hosted_origin, sign_in_server, tmp_path
):
    # The common sign-in pattern: open the window at once, point it at the page once known.
    hosted_origin.serve(
        hosted_page(
            f"""
window.addEventListener('load', async () => {{
  const popup = window.open('');
  const named = window.open('', 'sign-in', 'width=480,height=320');
  report({{step: 'opened', opened: [!!popup, !!named], href: popup && popup.location.href}});
  await fetch('/where');
  popup.location.href = {json.dumps(SIGN_IN_URL)};
  named.close();
  until(() => popup.closed && named.closed, () => report({{step: 'closed'}}));
}});
"""
        )
    )
    desktop, records = start(start_desktop, tmp_path, {"browser": ["http", "https"]})
    opened = wait_for_report(desktop, hosted_origin, "opened")
    assert opened["opened"] == [True, True] and opened["href"] == "about:blank", opened
    wait_for_report(desktop, hosted_origin, "closed")
    assert recorded(records["browser"]) == [SIGN_IN_URL]
    assert sign_in_server.connections == 0
    assert visible_windows(desktop.process.pid) == [desktop.window()]
    assert own_failures(desktop) == []


def test_a_popups_websockets_frames_and_connection_hints_reach_no_listener(
    start_desktop, hosted_origin, sign_in_server, tmp_path
):
    remote = f"127.0.0.1:{SIGN_IN_PORT}"
    own = SignInServer(OWN_PORT)
    try:
        hosted_origin.serve(
            hosted_page(
                f"""
window.addEventListener('load', () => {{
  const popup = window.open('about:blank');
  let thrown = null;
  try {{ new popup.WebSocket('ws://{remote}/opener'); }} catch (e) {{ thrown = e.name; }}
  popup.document.body.innerHTML = '<link rel="preconnect" href="https://{remote}/">' +
    '<iframe src="https://{remote}/frame"></iframe>' +
    '<object data="https://{remote}/object"></object><embed src="https://{remote}/embed">';
  const inner = popup.document.createElement('script');
  inner.textContent = "try {{ new WebSocket('ws://{remote}/inner'); window.inner = 'opened'; }}" +
    " catch (e) {{ window.inner = e.name; }}";
  popup.document.body.append(inner);
  // The opener's own WebSocket, asked for after the pop-up's, connects as ever.
  const ws = new WebSocket('ws://127.0.0.1:{OWN_PORT}/own');
  ws.onclose = () => report({{step: 'done', thrown, inner: popup.inner, open: !popup.closed}});
}});
"""
            )
        )
        desktop, records = start(start_desktop, tmp_path, {"browser": ["http", "https"]})
        done = wait_for_report(desktop, hosted_origin, "done")
        assert done == {"step": "done", "thrown": "TypeError", "inner": "ReferenceError", "open": True}
        assert own.connections == 1
        assert sign_in_server.connections == 0
        # Nothing the pop-up's frames asked for went to the browser either.
        assert recorded(records["browser"]) == []
        assert own_failures(desktop) == []
    finally:
        own.stop()


def test_a_page_without_a_user_gesture_hands_off_three_urls_and_keeps_four_popups(
    start_desktop, hosted_origin, sign_in_server, tmp_path
):
    hosted_origin.serve(
        hosted_page(
            f"""
window.addEventListener('load', () => {{
  for (let i = 0; i < 100; i++) window.open({json.dumps(SIGN_IN_URL)} + '&n=' + i);
  const popups = [];
  for (let i = 0; i < 10; i++) popups.push(window.open('about:blank'));
  report({{step: 'done', popups: popups.map((p) => !!p)}});
}});
"""
        )
    )
    desktop, records = start(start_desktop, tmp_path, {"browser": ["http", "https"]})
    done = wait_for_report(desktop, hosted_origin, "done")
    assert done["popups"] == [True] * 4 + [False] * 6, done
    wait_until(lambda: len(recorded(records["browser"])) >= 3, DEADLINE, "three URLs handed off")
    assert recorded(records["browser"]) == [f"{SIGN_IN_URL}&n={i}" for i in range(3)]
    assert own_failures(desktop) == [
        ("WARN", "external_browser_open_refused"),
        ("WARN", "external_popup_refused"),
    ]
    assert sign_in_server.connections == 0
    assert visible_windows(desktop.process.pid) == [desktop.window()]


def test_what_the_opener_writes_into_a_popup_loads_nothing_remote(
    start_desktop, hosted_origin, sign_in_server, tmp_path
):
    remote = f"https://127.0.0.1:{SIGN_IN_PORT}"
    hosted_origin.serve(
        hosted_page(
            f"""
window.addEventListener('load', () => {{
  const popup = window.open('about:blank');
  const image = popup.document.createElement('img');
  image.onload = () => report({{step: 'image', loaded: true}});
  image.onerror = () => report({{step: 'image', loaded: false}});
  image.src = {json.dumps(remote + "/pixel.png")};
  const sheet = popup.document.createElement('link');
  sheet.rel = 'stylesheet';
  sheet.href = {json.dumps(remote + "/style.css")};
  popup.document.head.append(sheet);
  popup.document.body.append(image);
}});
"""
        )
    )
    desktop, _ = start(start_desktop, tmp_path, {})
    assert wait_for_report(desktop, hosted_origin, "image")["loaded"] is False
    assert sign_in_server.connections == 0


def test_new_window_links_reach_the_browser_and_the_mail_program(
    start_desktop, hosted_origin, tmp_path
):
    hosted_origin.serve(
        hosted_page(
            "window.addEventListener('load', () => report({step: 'ready'}));",
            '<style>body { margin: 0; } a { display: block; height: 50vh; }</style>'
            f'<a target="_blank" href="{LINK_URL}">help</a>'
            f'<a target="_blank" href="{MAIL_URL}">mail</a>',
        )
    )
    desktop, records = start(
        start_desktop, tmp_path, {"browser": ["http", "https"], "mail": ["mailto"]}
    )
    window = desktop.window()
    wait_for_report(desktop, hosted_origin, "ready")
    # The links fill the upper and the lower half of the page, below the menu bar.
    xdotool("mousemove", "--window", window, "400", "250", "click", "1")
    wait_until(lambda: recorded(records["browser"]), DEADLINE, "the test browser's URL")
    xdotool("mousemove", "--window", window, "400", "800", "click", "1")
    wait_until(lambda: recorded(records["mail"]), DEADLINE, "the test mail program's URL")
    assert recorded(records["browser"]) == [LINK_URL]
    assert recorded(records["mail"]) == [MAIL_URL]
    assert "/elsewhere" not in requested_paths(hosted_origin)
    assert visible_windows(desktop.process.pid) == [window]


def test_without_a_default_browser_the_popup_shows_why_in_front(
    start_desktop, hosted_origin, sign_in_server, tmp_path
):
    hosted_origin.serve(
        sign_in_popup_page(
            "width=640,height=240",
            "popup.document.body && popup.document.body.textContent",
            "report({step: 'failure', text: popup.document.body.textContent})",
        )
    )
    desktop, _ = start(start_desktop, tmp_path, {})
    main = desktop.window()
    assert wait_for_report(desktop, hosted_origin, "failure")["text"] == FAILURE_TEXT

    def shown():
        desktop.check_running("the pop-up was shown")
        found = visible_windows(desktop.process.pid, name=f"^{POPUP_TITLE}$")
        return found[0] if found else None

    popup = wait_until(shown, DEADLINE, "the pop-up window")
    wait_until(
        lambda: xdotool("getwindowfocus", check=False) == popup, DEADLINE, "the pop-up's focus"
    )
    picture = screenshot("popup-browser-failure.png")
    cropped = picture.with_name("popup-browser-failure-window.png")
    subprocess.run(
        ["/usr/bin/import", "-window", popup, str(cropped)], check=True, timeout=60,
        capture_output=True,
    )
    assert colour_count(cropped) >= RENDERED_COLOURS, cropped
    assert main != popup
    assert own_failures(desktop) == [("ERROR", "external_browser_open_failed")]
    assert sign_in_server.connections == 0


def test_a_popup_that_closes_itself_is_destroyed(start_desktop, hosted_origin, tmp_path):
    hosted_origin.serve(
        hosted_page(
            """
window.addEventListener('load', () => {
  const popup = window.open('about:blank');
  const script = popup.document.createElement('script');
  script.textContent = 'window.close()';
  popup.document.body.appendChild(script);
  until(() => popup.closed, () => report({step: 'closed'}));
});
"""
        )
    )
    desktop, _ = start(start_desktop, tmp_path, {})
    wait_for_report(desktop, hosted_origin, "closed")
    assert visible_windows(desktop.process.pid) == [desktop.window()]


def test_closing_the_owner_closes_its_popup_and_the_application_ends(
    start_desktop, hosted_origin, tmp_path
):
    hosted_origin.serve(
        hosted_page(
            """
window.addEventListener('load', () => {
  const popup = window.open('about:blank');
  report({step: 'opened', opened: !!popup});
});
"""
        )
    )
    desktop, _ = start(start_desktop, tmp_path, {})
    window = desktop.window()
    assert wait_for_report(desktop, hosted_origin, "opened")["opened"] is True

    # A hidden pop-up left behind would keep the application running without a visible window.
    def closed():
        if desktop.process.poll() is not None:
            return True
        xdotool("windowfocus", "--sync", window, check=False)
        xdotool("key", "--clearmodifiers", "ctrl+w", check=False)
        return False

    wait_until(closed, DEADLINE, "the application to end")
    assert desktop.wait_exit() == 0


def test_the_popup_has_no_ipc_global_and_no_find_or_installer_script(
    start_desktop, hosted_origin, tmp_path
):
    hosted_origin.serve(
        hosted_page(
            """
const native = (f) => typeof f === 'function' && Function.prototype.toString.call(f).includes('[native code]');
window.addEventListener('load', () => {
  const popup = window.open('about:blank');
  report({step: 'globals', ipc: typeof popup.__VANDREL_IPC__, find: typeof popup.__vandrelFind,
          fetch: native(popup.fetch), error: native(popup.console.error),
          warn: native(popup.console.warn)});
});
"""
        )
    )
    desktop, _ = start(start_desktop, tmp_path, {})
    found = wait_for_report(desktop, hosted_origin, "globals")
    assert found == {
        "step": "globals",
        "ipc": "undefined",
        "find": "undefined",
        "fetch": True,
        "error": True,
        "warn": True,
    }
