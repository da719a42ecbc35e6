"""The diagnostics log of the real binary: a file-size limit, the log folder's checks, one home
for everything, and where panic records say they were raised."""

import os
import pathlib
import pwd
import resource
import shutil
import signal
import subprocess
import time

import pytest

from conftest import LOG_FILE, Desktop, catches_signal, environment_for_home

WRITE_FAILURE_NOTICE = "vandrel_desktop_log_write_failed: local diagnostics unavailable\n"
LOG_OPEN_FAILURE = "Could not open ~/.vandrel/logs for desktop diagnostics: "
FILE_SIZE_LIMIT = 1024 * 1024


def launch(command, home, tmp_path, env, cwd=None, preexec_fn=None):
    stderr_path = tmp_path / "stderr.txt"
    with open(stderr_path, "wb") as stderr:
        launched_at = time.time()
        process = subprocess.Popen(
            command,
            env=env,
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=stderr,
            preexec_fn=preexec_fn,
        )
    return Desktop(home, process, stderr_path, launched_at)


@pytest.fixture
def launched():
    """Ends, at the test's end, every desktop the test launched that still runs."""
    desktops = []
    yield desktops
    for desktop in desktops:
        if desktop.process.poll() is None:
            desktop.process.kill()
            desktop.process.wait()


def test_a_write_past_the_file_size_limit_fails_instead_of_ending_the_shell(
    desktop_binary, tmp_path, launched
):
    home = tmp_path / "home"
    live = home / LOG_FILE
    live.parent.mkdir(parents=True, mode=0o700)
    # The live file stands at the limit: the first record cannot be written.
    live.write_bytes(b'{"msg":"earlier"}' + b" " * (FILE_SIZE_LIMIT - 18) + b"\n")

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, resource.RLIM_INFINITY))

    desktop = launch(
        [desktop_binary], home, tmp_path, environment_for_home(home), preexec_fn=limit_file_size
    )
    launched.append(desktop)
    desktop.window()
    desktop.wait_until_ready_for_signals()
    assert desktop.stderr().count(WRITE_FAILURE_NOTICE) == 1, desktop.stderr()
    # Caught, not ignored, so that the programs the shell starts get the default back.
    assert catches_signal(desktop.process.pid, signal.SIGXFSZ)

    desktop.process.send_signal(signal.SIGTERM)
    assert desktop.wait_exit() == 0
    assert desktop.stderr().count(WRITE_FAILURE_NOTICE) == 1, desktop.stderr()
    assert live.stat().st_size == FILE_SIZE_LIMIT


def test_a_linked_log_folder_ends_start_up_and_is_left_alone(desktop_binary, tmp_path, launched):
    home = tmp_path / "home"
    (home / ".vandrel").mkdir(parents=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o755)
    elsewhere.chmod(0o755)
    (home / ".vandrel" / "logs").symlink_to(elsewhere)

    desktop = launch([desktop_binary], home, tmp_path, environment_for_home(home))
    launched.append(desktop)
    assert desktop.wait_exit() == 101
    assert (
        f"{LOG_OPEN_FAILURE}{home}/.vandrel/logs is a symbolic link" in desktop.stderr()
    ), desktop.stderr()
    assert list(elsewhere.iterdir()) == []
    assert elsewhere.stat().st_mode & 0o777 == 0o755


def test_a_panic_record_names_its_source_file_from_the_source_root(
    desktop_binary, tmp_path, launched
):
    home = tmp_path / "home"
    home.mkdir()
    # No X server listens on this display: building the application panics after the log opened.
    env = dict(environment_for_home(home), DISPLAY=":1023", WAYLAND_DISPLAY="")
    desktop = launch([desktop_binary], home, tmp_path, env)
    launched.append(desktop)
    assert desktop.wait_exit() == 101
    panics = [r for r in desktop.records() if r["msg"] == "native_panic"]
    assert len(panics) == 1, desktop.events()
    assert panics[0]["message"].startswith("panicked at src/main/desktop_main.cc:"), panics[0]


def in_private_mount_namespace_available():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "true"], capture_output=True, check=False
    )
    return probe.returncode == 0


@pytest.mark.parametrize("home_variable", ["relative/home", None], ids=["relative", "missing"])
def test_the_log_glib_and_the_web_engine_share_one_home(
    desktop_binary, tmp_path, launched, home_variable
):
    """With HOME relative or missing the home is the password database's. The test puts a
    folder of its own over that home in a mount namespace of the shell's, so that the real home
    stays untouched."""
    if not in_private_mount_namespace_available():
        pytest.skip("needs root and unshare for a private mount namespace")
    user_home = pathlib.Path(pwd.getpwuid(os.getuid()).pw_dir)
    for path in (tmp_path, pathlib.Path(desktop_binary)):
        if path.resolve().is_relative_to(user_home.resolve()):
            pytest.skip(f"{path} lies inside the home folder the test covers")
    fake_home = tmp_path / "home"
    fake_home.mkdir()
    working = tmp_path / "working"
    working.mkdir()

    env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                       "XDG_RUNTIME_DIR")
    }
    if home_variable is not None:
        env["HOME"] = home_variable
    command = [
        "unshare", "--mount", "--propagation", "private",
        "sh", "-c", 'mount --bind "$1" "$2" && exec "$3"', "sh",
        str(fake_home), str(user_home), desktop_binary,
    ]
    desktop = launch(command, fake_home, tmp_path, env, cwd=working)
    launched.append(desktop)
    desktop.wait_for_event("app_started")
    desktop.window()
    desktop.wait_until_ready_for_signals()
    desktop.process.send_signal(signal.SIGTERM)
    assert desktop.wait_exit() == 0

    assert list(working.iterdir()) == []
    assert list((fake_home / ".cache").glob("vandrel-page-ipc-*")), sorted(
        str(p.relative_to(fake_home)) for p in fake_home.rglob("*")
    )
