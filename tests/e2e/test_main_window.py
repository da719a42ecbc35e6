"""The main window on the start page, forwarding to the hosted application, with its menu, its
size and its saved state, on the real binary and the GTK backend."""

import signal
import subprocess

import pytest

from conftest import (
    answer_page,
    colour_count,
    page_load,
    screenshot,
    visible_windows,
    wait_until,
    window_geometry,
    window_property,
    xdotool,
)

# A blank screen has one colour; a rendered page with text has many.
RENDERED_COLOURS = 8
# Probes of one attempt arrive together; attempts are at least 2 s apart.
ATTEMPT_GAP = 1.0
# The start page's first waits after failures (2,000 and 4,000 ms), with room for a slow probe.
FIRST_WAITS = [(1.5, 4.5), (3.5, 7.5)]
FORWARD_DEADLINE = 60.0


def attempt_starts(times):
    """The start of each probe attempt among connection times."""
    starts = []
    for moment in times:
        if not starts or moment - last > ATTEMPT_GAP:
            starts.append(moment)
        last = moment
    return starts


def test_start_page_waits_offline_and_forwards_once_the_origin_answers(
    start_desktop, hosted_origin
):
    hosted_origin.refuse()
    desktop = start_desktop()

    started = desktop.wait_for_record(page_load("page_load_started", "start"), "the start page")
    finished = desktop.wait_for_record(
        page_load("page_load_finished", "start"), "the start page loaded"
    )
    for record in (started, finished):
        assert (record["level"], record["message"]) == ("INFO", "")

    # Three attempts: the first at once, then after the growing waits.
    def three_attempts():
        desktop.check_running("it retried")
        starts = attempt_starts(hosted_origin.attempts)
        return starts if len(starts) >= 3 else None

    starts = wait_until(three_attempts, FORWARD_DEADLINE, "three probe attempts")
    for (low, high), earlier, later in zip(FIRST_WAITS, starts, starts[1:]):
        assert low <= later - earlier <= high, starts

    offline = screenshot("start-page-offline.png")
    assert colour_count(offline) >= RENDERED_COLOURS, offline
    # Still the start page: no hosted page was ever reported.
    assert not any(page_load("page_load_started", "hosted")(r) for r in desktop.records())

    hosted_origin.serve()
    desktop.wait_for_record(
        page_load("page_load_finished", "hosted"), "the hosted page loaded", FORWARD_DEADLINE
    )
    methods = [(method, path) for _, method, path in hosted_origin.requests]
    assert ("HEAD", "/") in methods
    assert ("GET", "/") in methods

    hosted = screenshot("hosted-page.png")
    assert colour_count(hosted) >= RENDERED_COLOURS, hosted
    # The window keeps the configured title whatever the page's title is.
    assert xdotool("getwindowname", desktop.window()) == "vandrel"

    # Each load names the page it loads: the start page, then the hosted page.
    main_loads = [
        (r["msg"], r["context"]["surface"])
        for r in desktop.records()
        if r["msg"].startswith("page_load_") and r["context"]["window"] == "main"
    ]
    assert main_loads.index(("page_load_started", "start")) < main_loads.index(
        ("page_load_finished", "start")
    )
    assert main_loads.index(("page_load_finished", "start")) < main_loads.index(
        ("page_load_started", "hosted")
    )
    assert main_loads.index(("page_load_started", "hosted")) < main_loads.index(
        ("page_load_finished", "hosted")
    )


def test_main_window_has_the_configured_title_size_and_minimum(start_desktop):
    desktop = start_desktop()
    window = desktop.window()
    assert xdotool("getwindowname", window) == "vandrel"
    _, _, width, height = window_geometry(window)
    assert width >= 1440 and height >= 960, (width, height)

    hints = subprocess.run(
        ["xprop", "-id", window, "WM_NORMAL_HINTS"], capture_output=True, text=True, check=True
    ).stdout
    assert "program specified minimum size: 900 by" in hints, hints

    xdotool("windowsize", window, "400", "300")
    # Without a window manager GTK itself holds the window at its minimum.
    smaller = wait_until(
        lambda: (lambda g: g if g[2] < width else None)(window_geometry(window)),
        10.0,
        "the window to be resized",
    )
    _, _, width, height = window_geometry(window)
    assert width >= 900 and height >= 640, (width, height, smaller)


def test_accelerator_reaches_the_menu_listener(start_desktop):
    desktop = start_desktop()
    window = desktop.window()
    desktop.wait_for_record(page_load("page_load_finished", "start"), "the start page loaded")

    def pressed():
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", "ctrl+r")
        return next(
            (
                r
                for r in desktop.records()
                if r["msg"] == "native_menu_action" and r["message"] == "reload"
            ),
            None,
        )

    record = wait_until(pressed, 20.0, "native_menu_action reload")
    assert (record["level"], record["context"]) == ("INFO", None)


def test_automatic_update_check_only_logs(start_desktop):
    desktop = start_desktop()
    desktop.window()
    check = desktop.wait_for_event("desktop_update_check")
    assert (check["level"], check["message"], check["context"]) == (
        "INFO",
        "",
        {"manual": False},
    )
    failed = desktop.wait_for_event("desktop_update_failed")
    assert failed["level"] == "ERROR"
    assert failed["context"]["manual"] is False
    events = desktop.events()
    assert events.index("desktop_update_check") < events.index("desktop_update_failed")
    assert events.count("desktop_update_check") == 1
    # No dialog: the main window is the process's only window.
    assert visible_windows(desktop.process.pid) == [desktop.window()]


def test_window_state_survives_a_restart(start_desktop):
    first = start_desktop()
    window = first.window()
    first.wait_until_ready_for_signals()
    wanted = (40, 50, 1200, 800)
    xdotool("windowsize", window, str(wanted[2]), str(wanted[3]))
    xdotool("windowmove", window, str(wanted[0]), str(wanted[1]))
    wait_until(
        lambda: window_geometry(window)[2:] == wanted[2:], 10.0, "the window to take its new size"
    )
    before = window_geometry(window)
    first.process.send_signal(signal.SIGTERM)
    assert first.wait_exit() == 0

    second = start_desktop(first.home)
    restored = wait_until(
        lambda: (lambda g: g if g[2:] == before[2:] else None)(window_geometry(second.window())),
        30.0,
        f"the restored size {before[2:]}",
    )
    assert restored[2:] == before[2:]
    assert abs(restored[0] - before[0]) <= 2 and abs(restored[1] - before[1]) <= 2, (
        before,
        restored,
    )


SIZE_PAGE = (
    "<!doctype html><title>size</title><script>"
    "fetch('/size?' + innerWidth + 'x' + innerHeight, {method: 'HEAD'});"
    "</script>"
)


def test_the_page_sees_the_configured_inner_size_and_every_window_has_the_icon(
    start_desktop, scripted_origin
):
    origin = scripted_origin(lambda handler: answer_page(handler, SIZE_PAGE))
    desktop = start_desktop()
    window = desktop.window()
    reported = wait_until(
        lambda: next((path for _, path in origin.methods() if path.startswith("/size?")), None),
        FORWARD_DEADLINE,
        "the hosted page's size report",
    )
    # The web view's own area: the menu bar comes on top of it, not out of it.
    assert reported == "/size?1440x960", reported
    assert "Icon (48 x 48)" in window_property(window, "_NET_WM_ICON")

    # Help, About vandrel from the keyboard: F10 opens the menu bar, Left wraps to Help and Up to
    # its last entry.
    xdotool("windowfocus", "--sync", window)
    for key in ("F10", "Left", "Up", "Return"):
        xdotool("key", "--clearmodifiers", key)
    about = wait_until(
        lambda: next(iter(visible_windows(desktop.process.pid, name="^About vandrel$")), None),
        20.0,
        "the About box",
    )
    assert "Icon (48 x 48)" in window_property(about, "_NET_WM_ICON")
    screenshot("about-box.png")
