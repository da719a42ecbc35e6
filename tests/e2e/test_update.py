"""A genuine update of the real binary: the release feed offers the same program built as a later
version, signed with the test build's own key and served over HTTPS under its own CA; the user
accepts in the dialog, and the shell downloads, installs and restarts into the new program."""

import base64
import fcntl
import http.server
import json
import os
import pathlib
import shutil
import signal
import ssl
import subprocess
import threading
import time

import pytest

from conftest import Desktop, environment_for_home, screenshot, visible_windows, wait_until, xdotool

NEXT_BINARY_VARIABLE = "VANDREL_DESKTOP_NEXT_BINARY"
NEXT_VERSION_VARIABLE = "VANDREL_DESKTOP_NEXT_VERSION"
CREDENTIALS_VARIABLE = "VANDREL_TEST_CREDENTIALS"
# The test build's release host and feed (cmake/settings.cmake).
RELEASE_HOST = "127.0.0.1"
RELEASE_PORT = 47814
FEED_PATH = "/desktop/current/updater.json"
PACKAGE_PATH = "/desktop/vandrel-desktop-next"
PROGRAM_NAME = "vandrel-desktop"
# Narrower than the usual 0755, so that the install is seen to keep the program's own mode.
PROGRAM_MODE = 0o750
DIALOG_TITLE = "Update vandrel"
DIALOG_DEADLINE = 60.0
UPDATE_DEADLINE = 120.0
REAP_DEADLINE = 30.0


def required_environment(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: the update test needs the test build's second program")
    return value


def stripped_copy(source, target):
    """The program without its debug data, as a release ships it: the same code, a smaller
    download."""
    subprocess.run(
        ["objcopy", "--strip-debug", str(source), str(target)], check=True, timeout=120
    )
    return target.read_bytes()


def signature_text(credentials, package, version):
    """The package's minisign signature file as the feed carries it: base64 in lines of 76, the
    way `base64` writes it by default."""
    subprocess.run(
        ["minisign", "-S", "-W", "-s", str(credentials / "update.key"), "-m", str(package),
         "-x", f"{package}.minisig", "-t", f"version:{version}"],
        check=True, timeout=60, capture_output=True,
    )
    return base64.encodebytes(pathlib.Path(f"{package}.minisig").read_bytes()).decode()


class ReleaseServer:
    """The release host over HTTPS with the test CA's certificate for 127.0.0.1; it counts the
    requests by path."""

    def __init__(self, credentials, files):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                body = files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(credentials / "server.pem", credentials / "server.key")
        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self._server = http.server.ThreadingHTTPServer((RELEASE_HOST, RELEASE_PORT), Handler)
        self._server.daemon_threads = True
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def count(self, path):
        return self.requests.count(path)

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)


def children(pid):
    """{child pid: state letter} of the process's children."""
    found = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue
        # The command name may hold blanks and parentheses; the fields after it do not.
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[1]) == pid:
            found[int(entry.name)] = fields[0]
    return found


def test_an_accepted_update_installs_the_next_program_and_restarts_into_it(
    tmp_path, desktop_binary
):
    next_version = required_environment(NEXT_VERSION_VARIABLE)
    next_binary = required_environment(NEXT_BINARY_VARIABLE)
    credentials = pathlib.Path(required_environment(CREDENTIALS_VARIABLE))

    folder = tmp_path / "program"
    folder.mkdir()
    program = folder / PROGRAM_NAME
    old_bytes = stripped_copy(desktop_binary, program)
    program.chmod(PROGRAM_MODE)
    published = tmp_path / "published"
    published.mkdir()
    package = published / "vandrel-desktop-next"
    new_bytes = stripped_copy(next_binary, package)
    assert new_bytes != old_bytes
    feed = {
        "version": next_version,
        "notes": "The same program as a later release.",
        "pub_date": "2024-05-01T10:00:00Z",
        "platforms": {
            "linux-x86_64": {
                "url": f"https://{RELEASE_HOST}:{RELEASE_PORT}{PACKAGE_PATH}",
                "signature": signature_text(credentials, package, next_version),
            }
        },
    }
    files = {FEED_PATH: json.dumps(feed).encode(), PACKAGE_PATH: new_bytes}

    # What a kill during an earlier install left, and the file of an install running now.
    stale = folder / f".{PROGRAM_NAME}.update-St4le1"
    stale.write_bytes(bytes(1 << 20))
    live = folder / f".{PROGRAM_NAME}.update-L1ve22"
    live.write_bytes(b"being written")
    live_file = open(live, "rb")
    fcntl.flock(live_file, fcntl.LOCK_EX)

    home = tmp_path / "home"
    home.mkdir()
    stderr_path = tmp_path / "stderr.txt"
    server = ReleaseServer(credentials, files)
    with open(stderr_path, "wb") as stderr:
        launched_at = time.time()
        process = subprocess.Popen(
            [str(program)], env=environment_for_home(home), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=stderr,
        )
    desktop = Desktop(home, process, stderr_path, launched_at)
    try:
        dialog = wait_until(
            lambda: desktop.check_running("the update dialog opened")
            or visible_windows(process.pid, name=f"^{DIALOG_TITLE}$"),
            DIALOG_DEADLINE,
            "the update dialog",
        )[0]
        # The start-up's check removed the dead install's file and left the live one's.
        assert not stale.exists()
        assert live.exists()
        assert server.count(PACKAGE_PATH) == 0
        old_children = children(process.pid)
        assert old_children, "the old program runs no web processes"
        screenshot("update-available.png")

        # Return alone would answer Later: going ahead is a move to the button, then Return.
        xdotool("windowfocus", "--sync", dialog)
        xdotool("key", "--clearmodifiers", "--delay", "100", "Tab", "Return")

        restarted = desktop.wait_for_record(
            lambda r: r["msg"] == "app_started" and r["app_version"] == next_version,
            "the restarted program's app_started",
            UPDATE_DEADLINE,
        )
        records = desktop.records()
        assert restarted["pid"] == process.pid
        installed = [r for r in records if r["msg"] == "desktop_update_installed"]
        assert [r["context"] for r in installed] == [{"version": next_version}]
        # Written and flushed by the old program before the exec.
        assert installed[0]["app_version"] != next_version
        assert records.index(installed[0]) < records.index(restarted)
        assert not [r for r in records if r["msg"] == "desktop_update_failed"], records

        # The running image is the new program, at the program's own path, with its mode.
        assert os.readlink(f"/proc/{process.pid}/exe") == str(program)
        assert pathlib.Path(f"/proc/{process.pid}/exe").read_bytes() == new_bytes
        assert program.read_bytes() == new_bytes
        assert program.stat().st_mode & 0o7777 == PROGRAM_MODE
        assert sorted(p.name for p in folder.iterdir()) == sorted([PROGRAM_NAME, live.name])
        assert server.count(PACKAGE_PATH) == 1

        # The old program's web and network processes are reaped, not left as zombies.
        wait_until(
            lambda: not set(old_children) & set(children(process.pid)),
            REAP_DEADLINE,
            f"the old program's children {old_children} to be reaped",
        )

        # The new program checks too, finds itself up to date and asks nothing.
        desktop.wait_for_record(
            lambda r: r["msg"] == "desktop_update_check" and r["app_version"] == next_version,
            "the new program's update check",
        )
        wait_until(lambda: server.count(FEED_PATH) == 2, DIALOG_DEADLINE, "its feed request")
        desktop.window()
        process.send_signal(signal.SIGTERM)
        assert desktop.wait_exit() == 0
        assert desktop.events()[-1] == "app_exited"
        assert server.count(PACKAGE_PATH) == 1
    finally:
        live_file.close()
        if process.poll() is None:
            process.kill()
            process.wait()
        server.stop()
