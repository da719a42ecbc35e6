"""Starts the real vandrel-desktop binary with a home folder of its own and reads its log."""

import ctypes
import ctypes.util
import datetime
import http.server
import json
import os
import pathlib
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.parse

import pytest

BINARY_VARIABLE = "VANDREL_DESKTOP_BINARY"
ARTEFACTS_VARIABLE = "VANDREL_E2E_ARTEFACTS"
# Where the test build's hosted URL points (cmake/settings.cmake).
HOSTED_HOST = "127.0.0.1"
HOSTED_PORT = 47813
HOSTED_TITLE = "vandrel hosted test page"
HOSTED_PAGE = (
    f"<!doctype html><html><head><title>{HOSTED_TITLE}</title></head>"
    "<body style='background:#2060c0'><h1>hosted</h1></body></html>"
).encode()
LOG_FILE = pathlib.Path(".vandrel", "logs", "vandrel-desktop.webview.log.jsonl")
START_DEADLINE = 60.0
EXIT_DEADLINE = 30.0
POLL_INTERVAL = 0.05


def wait_until(condition, deadline, what):
    """Polls `condition` until it gives a true value or `deadline` seconds have passed."""
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {deadline} s waiting for {what}")
        time.sleep(POLL_INTERVAL)


def page_load(event, surface, window="main"):
    """A predicate of the page-load record `event` of `window` on a page of kind `surface`."""

    def matches(record):
        return record["msg"] == event and record["context"] == {
            "surface": surface,
            "window": window,
        }

    return matches


def catches_signal(pid, number):
    """Whether the process has installed a handler for the signal (its SigCgt mask)."""
    try:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return False
    for line in status.splitlines():
        if line.startswith("SigCgt:"):
            return bool(int(line.split()[1], 16) >> (number - 1) & 1)
    return False


class Desktop:
    """One running vandrel-desktop process."""

    def __init__(self, home, process, stderr_path, launched_at):
        self.home = home
        self.process = process
        self.stderr_path = stderr_path
        self.launched_at = launched_at  # time.time() just before the process was started

    @property
    def log_path(self):
        return self.home / LOG_FILE

    def records(self):
        """The log's records so far; a line still being written is left for the next read."""
        try:
            text = self.log_path.read_text(encoding="utf-8")
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.split("\n")[:-1]]

    def events(self):
        return [record["msg"] for record in self.records()]

    def wait_for_record(self, predicate, what, deadline=START_DEADLINE):
        """The first record for which `predicate` holds, once it has been written."""

        def found():
            self.check_running(f"{what} was written")
            return next((r for r in self.records() if predicate(r)), None)

        return wait_until(found, deadline, what)

    def window(self, deadline=START_DEADLINE):
        """The X window id of the process's visible top-level window named "vandrel"."""

        def found():
            self.check_running("its window was mapped")
            ids = visible_windows(self.process.pid, name="^vandrel$")
            return ids[0] if ids else None

        return wait_until(found, deadline, "the window named vandrel")

    def stderr(self):
        return self.stderr_path.read_text(encoding="utf-8", errors="replace")

    def wait_for_event(self, event, deadline=START_DEADLINE):
        def found():
            self.check_running(f"{event} was written")
            return next((r for r in self.records() if r["msg"] == event), None)

        return wait_until(found, deadline, f"the log record {event}")

    def wait_until_ready_for_signals(self, deadline=START_DEADLINE):
        """Waits until the event loop's signal handling is in place."""

        def ready():
            self.check_running("its event loop started")
            return catches_signal(self.process.pid, signal.SIGTERM) and catches_signal(
                self.process.pid, signal.SIGINT
            )

        wait_until(ready, deadline, "the SIGINT and SIGTERM handlers")

    def check_running(self, what):
        code = self.process.poll()
        if code is not None:
            raise AssertionError(
                f"vandrel-desktop ended with {code} before {what}; stderr:\n{self.stderr()}"
            )

    def wait_exit(self, deadline=EXIT_DEADLINE):
        try:
            return self.process.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"vandrel-desktop still runs after {deadline} s") from None


def xdotool(*arguments, check=True):
    result = subprocess.run(
        ["xdotool", *arguments], capture_output=True, text=True, timeout=30, check=False
    )
    if check and result.returncode != 0:
        raise AssertionError(f"xdotool {' '.join(arguments)} failed: {result.stderr}")
    return result.stdout.strip()


def visible_windows(pid, name=None):
    """The ids of the mapped top-level windows of the process (optionally matching `name`)."""
    # Every condition must hold: xdotool's default is any of them.
    arguments = ["search", "--all", "--onlyvisible", "--pid", str(pid)]
    if name is not None:
        arguments += ["--name", name]
    output = xdotool(*arguments, check=False)
    return [line for line in output.splitlines() if line.strip()]


def window_geometry(window):
    """(x, y, width, height) of an X window, as xdotool reads it."""
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value)
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


class _ClientMessage(ctypes.Structure):
    # XClientMessageEvent with 32-bit data, as Xlib lays it out.
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def send_close_request(window):
    """Asks the window to close as a window manager's close button does: WM_DELETE_WINDOW.
    xdotool has no such command, and the test screen has no window manager to ask."""
    xlib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)
    ]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    assert display, "no X display"
    try:
        event = _XEvent()
        event.client.type = 33  # ClientMessage
        event.client.window = int(window)
        event.client.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        assert xlib.XSendEvent(display, int(window), 0, 0, ctypes.byref(event)) != 0
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


def window_property(window, name):
    """What xprop prints for one property of an X window."""
    return subprocess.run(
        ["xprop", "-id", str(window), name], capture_output=True, text=True, check=True, timeout=30
    ).stdout


def log_time(record):
    """A record's timestamp as seconds since the epoch."""
    return datetime.datetime.fromisoformat(record["time"].replace("Z", "+00:00")).timestamp()


def artefact_path(name):
    """Where a test keeps a file for people to look at; the build tree's artefacts folder."""
    folder = pathlib.Path(os.environ.get(ARTEFACTS_VARIABLE, "e2e-artefacts"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder / name


def screenshot(name):
    """Takes a picture of the whole screen with ImageMagick; returns its path."""
    path = artefact_path(name)
    subprocess.run(
        ["/usr/bin/import", "-window", "root", str(path)], check=True, timeout=60,
        capture_output=True,
    )
    return path


def colour_count(path):
    """The number of distinct colours in a picture: 1 for a blank screen."""
    output = subprocess.run(
        ["/usr/bin/identify", "-format", "%k", str(path)],
        check=True, timeout=60, capture_output=True, text=True,
    ).stdout
    return int(output.strip())


class _HostedHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self._answer(with_body=True)

    def do_HEAD(self):
        self._answer(with_body=False)

    def _answer(self, with_body):
        self.server.requests.append((time.monotonic(), self.command, self.path))
        page = self.server.page
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        if with_body:
            self.wfile.write(page)

    def log_message(self, *arguments):
        pass


def environment_for_home(home):
    """The process environment with every per-user folder under `home`, so that a second start
    with the same home finds what the first one saved (the window state) and nothing else."""
    return dict(
        os.environ,
        HOME=str(home),
        XDG_CONFIG_HOME=str(home / ".config"),
        XDG_DATA_HOME=str(home / ".local" / "share"),
        XDG_CACHE_HOME=str(home / ".cache"),
    )


class HostedOrigin:
    """The hosted application's origin on 127.0.0.1:47813, in one of three states: down (nothing
    listens), refusing (connections are accepted and closed at once, and counted) or serving a
    tiny page with a title."""

    def __init__(self):
        self.attempts = []  # monotonic times of the connections while refusing
        self._listener = None
        self._server = None
        self._thread = None

    def refuse(self):
        self.stop()
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((HOSTED_HOST, HOSTED_PORT))
        listener.listen(16)
        self._listener = listener

        def accept():
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                self.attempts.append(time.monotonic())
                # A reset, not an orderly close: the probe fails at once.
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                connection.close()

        self._thread = threading.Thread(target=accept, daemon=True)
        self._thread.start()

    def serve(self, page=HOSTED_PAGE, handler=None):
        """Answers every request with `page` (bytes), or serves what `handler` (a request
        handler class) answers."""
        self.stop()
        http.server.ThreadingHTTPServer.allow_reuse_address = True
        server = http.server.ThreadingHTTPServer(
            (HOSTED_HOST, HOSTED_PORT), handler or _HostedHandler
        )
        server.requests = []
        server.page = page
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def requests(self):
        return self._server.requests if self._server else []

    def stop(self):
        if self._listener is not None:
            self._listener.shutdown(socket.SHUT_RDWR)
            self._listener.close()
            self._listener = None
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        if self._thread is not None:
            self._thread.join(timeout=10)
            self._thread = None


class ScriptedOrigin:
    """A server on the hosted origin whose answers a test writes: `answer(handler)` is called for
    every request with the request handler, after the request was counted in `requests` as
    (monotonic time, method, path)."""

    def __init__(self, answer):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_one_request(self):
                try:
                    super().handle_one_request()
                except (ConnectionError, OSError):
                    self.close_connection = True

            def do_GET(self):
                requests.append((time.monotonic(), "GET", self.path))
                answer(self)

            def do_HEAD(self):
                requests.append((time.monotonic(), "HEAD", self.path))
                answer(self)

            def log_message(self, *arguments):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self._server = http.server.ThreadingHTTPServer((HOSTED_HOST, HOSTED_PORT), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def methods(self):
        return [(method, path) for _, method, path in self.requests]

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
            self._thread.join(timeout=10)


def answer_page(handler, body, status=200, headers=()):
    """Answers with an HTML page (no body for HEAD)."""
    data = body.encode() if isinstance(body, str) else body
    handler.send_response(status)
    handler.send_header("Content-Type", "text/html; charset=utf-8")
    handler.send_header("Content-Length", str(len(data)))
    for name, value in headers:
        handler.send_header(name, value)
    handler.end_headers()
    if handler.command != "HEAD":
        handler.wfile.write(data)


@pytest.fixture
def scripted_origin():
    """Starts a ScriptedOrigin with the test's answer; stops it at the end."""
    started = []

    def start(answer):
        origin = ScriptedOrigin(answer)
        started.append(origin)
        return origin

    yield start
    for origin in started:
        origin.stop()


@pytest.fixture
def hosted_origin():
    origin = HostedOrigin()
    yield origin
    origin.stop()


@pytest.fixture
def desktop_binary():
    binary = os.environ.get(BINARY_VARIABLE)
    if not binary:
        pytest.fail(f"{BINARY_VARIABLE} names no vandrel-desktop binary")
    return binary


@pytest.fixture
def start_desktop(tmp_path, desktop_binary):
    """Starts the binary with HOME at `home` (a new empty folder by default), with `environment`
    added to the test home's environment."""
    started = []

    def start(home=None, environment=None):
        if home is None:
            home = tmp_path / f"home-{len(started)}"
            home.mkdir()
        stderr_path = tmp_path / f"stderr-{len(started)}.txt"
        with open(stderr_path, "wb") as stderr:
            env = dict(environment_for_home(home), **(environment or {}))
            launched_at = time.time()
            process = subprocess.Popen(
                [desktop_binary],
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=stderr,
            )
        desktop = Desktop(home, process, stderr_path, launched_at)
        started.append(desktop)
        return desktop

    yield start
    for desktop in started:
        if desktop.process.poll() is None:
            desktop.process.kill()
            desktop.process.wait()


def activations(desktop, item):
    """How often the menu listener heard the item `item`."""
    return sum(
        1
        for r in desktop.records()
        if r["msg"] == "native_menu_action" and r["message"] == item
    )


def give_focus(desktop, window, deadline=30.0):
    """Gives the window the keyboard focus. Bare Xvfb has no window manager, and a key sent right
    after the focus may come before GTK has taken it: the harmless Actual Size is pressed until
    the menu listener hears it."""
    before = activations(desktop, "zoom-reset")

    def heard():
        desktop.check_running("the window took the focus")
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", "ctrl+0")
        return activations(desktop, "zoom-reset") > before

    wait_until(heard, deadline, "Actual Size from the keyboard")


class Site:
    """An http server on 127.0.0.1:`port` that answers the paths in `pages` and 404 elsewhere,
    recording every request."""

    def __init__(self, port, pages):
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self._answer()

            def do_HEAD(self):
                self._answer()

            def _answer(self):
                site.requests.append(self.path)
                body = pages.get(urllib.parse.urlsplit(self.path).path)
                answer_page(self, body if body is not None else "missing",
                            200 if body is not None else 404)

            def log_message(self, *arguments):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.requests = []
        self.server = http.server.ThreadingHTTPServer((HOSTED_HOST, port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


@pytest.fixture
def sites():
    started = []

    def start(port, pages):
        site = Site(port, pages)
        started.append(site)
        return site

    yield start
    for site in started:
        site.stop()


def page_record(desktop, event, predicate=lambda record: True, deadline=START_DEADLINE):
    """The first record of the page's `event` (its context names the window) that matches."""
    return desktop.wait_for_record(
        lambda r: r["msg"] == event
        and isinstance(r.get("context"), dict)
        and "page_id" in r["context"]
        and predicate(r),
        f"the page's {event}",
        deadline,
    )
