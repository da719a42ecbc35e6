"""Start-up and exit of the real binary on the GTK backend."""

import signal

import pytest

from conftest import catches_signal

LOG_MESSAGE_LEVELS = {"ERROR", "WARN", "INFO"}
# What the running program writes between start and exit besides bridged messages: the main
# window's page loads and the automatic update check.
RUNNING_EVENTS = {
    "page_load_started",
    "page_load_finished",
    "desktop_update_check",
    "desktop_update_failed",
}
ICON_FAILURE = "failed to load the default window icon"


@pytest.mark.parametrize(
    "exit_signal",
    [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
    ids=["SIGTERM", "SIGINT", "SIGHUP"],
)
def test_starts_and_exits_cleanly_on_a_signal(start_desktop, exit_signal):
    desktop = start_desktop()
    started = desktop.wait_for_event("app_started")
    assert started["level"] == "INFO"
    assert started["message"] == ""
    assert started["context"] is None
    desktop.wait_until_ready_for_signals()
    assert catches_signal(desktop.process.pid, signal.SIGHUP)
    # The automatic update check ends before the exit, so that its records come before app_exited.
    desktop.wait_for_event("desktop_update_failed")

    desktop.process.send_signal(exit_signal)
    assert desktop.wait_exit() == 0

    records = desktop.records()
    events = [record["msg"] for record in records]
    assert events[0] == "app_started"
    assert events[-1] == "app_exited"
    assert events.count("app_exited") == 1
    exited = records[-1]
    assert (exited["level"], exited["message"], exited["context"]) == ("INFO", "", None)
    # Anything else is a GLib, GTK or WebKit message bridged from the logging facade.
    for record in records[1:-1]:
        if record["msg"] in RUNNING_EVENTS:
            continue
        assert record["msg"] == "native_log", record
        assert record["level"] in LOG_MESSAGE_LEVELS, record
        assert set(record["context"]) == {"target"}, record
        # The embedded application icon decodes on the real backend.
        assert ICON_FAILURE not in record["message"], record


def test_log_folder_is_created_in_an_empty_home(start_desktop):
    desktop = start_desktop()
    desktop.wait_for_event("app_started")
    assert desktop.log_path.parent.is_dir()
    desktop.wait_until_ready_for_signals()
    desktop.process.send_signal(signal.SIGTERM)
    assert desktop.wait_exit() == 0


def test_unusable_home_ends_with_the_log_failure(start_desktop, tmp_path):
    # A file where the home folder should be: nothing can be created inside it, even as root.
    home = tmp_path / "not-a-folder"
    home.write_text("plain file\n")
    desktop = start_desktop(home)

    assert desktop.wait_exit() == 101
    assert "Could not open ~/.vandrel/logs for desktop diagnostics: " in desktop.stderr()
    assert home.read_text() == "plain file\n"


def test_no_display_is_recorded_in_the_log(start_desktop, tmp_path):
    # A display number on which no X server listens: GTK cannot start, after the log has opened.
    desktop = start_desktop(environment={"DISPLAY": ":1023", "WAYLAND_DISPLAY": ""})

    assert desktop.wait_exit() == 101
    assert "could not initialize vandrel: " in desktop.stderr()
    records = desktop.records()
    events = [record["msg"] for record in records]
    assert events[0] == "app_started"
    panics = [record for record in records if record["msg"] == "native_panic"]
    assert len(panics) == 1, events
    assert "could not initialize vandrel: " in panics[0]["message"]
    assert "app_exited" not in events
