"""The main window's saved size and position on the real binary: kept whichever way the program
ends, and restored only where it fits on the screen."""

import json
import signal

import pytest

from conftest import send_close_request, wait_until, window_geometry, window_property, xdotool

# The test screen (tests/e2e/CMakeLists.txt); it has no window manager, so no frame or panel
# takes room and a window stands where it is put.
SCREEN = (1920, 1200)
# The main window's own size: the web view's 1440 by 960 and the menu bar above it.
DEFAULT_WIDTH = 1440
MIN_WIDTH, MIN_HEIGHT = 900, 640


def undecorated(window):
    """Whether the window asks the window manager for no decorations (_MOTIF_WM_HINTS with the
    decorations flag and no decorations)."""
    text = window_property(window, "_MOTIF_WM_HINTS")
    if "=" not in text:
        return False
    values = [int(value, 16) for value in text.split("=", 1)[1].split(",")]
    return len(values) >= 3 and values[0] & 0x2 != 0 and values[2] == 0


def geometry_once_mapped(desktop, wanted=None, deadline=30.0):
    """The main window's (x, y, width, height) once it is on screen (and, given `wanted`, once
    it has that size)."""

    def read():
        geometry = window_geometry(desktop.window())
        return geometry if wanted is None or geometry[2:] == wanted else None

    return wait_until(read, deadline, f"the main window{'' if wanted is None else f' at {wanted}'}")


def end_by_key(key):
    def end(desktop, window):
        # Close Window and Quit act on the window that has the keyboard focus.
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "--clearmodifiers", key)

    return end


def end_by_close_request(desktop, window):
    send_close_request(window)


def end_by_signal(number):
    def end(desktop, window):
        desktop.process.send_signal(number)

    return end


ENDINGS = {
    "Ctrl+W": end_by_key("ctrl+w"),
    "close request": end_by_close_request,
    "Ctrl+Q": end_by_key("ctrl+q"),
    "SIGTERM": end_by_signal(signal.SIGTERM),
    "SIGHUP": end_by_signal(signal.SIGHUP),
}


@pytest.mark.parametrize("ending", list(ENDINGS), ids=list(ENDINGS))
def test_a_moved_and_resized_window_comes_back_where_it_was(start_desktop, ending):
    first = start_desktop()
    window = first.window()
    first.wait_until_ready_for_signals()
    geometry_once_mapped(first)
    wanted = (60, 70, 1100, 760)
    xdotool("windowsize", window, str(wanted[2]), str(wanted[3]))
    xdotool("windowmove", window, str(wanted[0]), str(wanted[1]))
    before = wait_until(
        lambda: (lambda g: g if g[2:] == wanted[2:] and abs(g[0] - wanted[0]) <= 2 else None)(
            window_geometry(window)
        ),
        10.0,
        "the window at its new place and size",
    )

    ENDINGS[ending](first, window)
    assert first.wait_exit() == 0
    events = first.events()
    assert events[-1] == "app_exited", events
    assert events.count("app_exited") == 1

    second = start_desktop(first.home)
    restored = geometry_once_mapped(second, wanted=before[2:])
    assert abs(restored[0] - before[0]) <= 2 and abs(restored[1] - before[1]) <= 2, (
        before,
        restored,
    )
    second.process.send_signal(signal.SIGTERM)
    assert second.wait_exit() == 0


HOSTILE_STATES = {
    "far off to the right and below": {"width": 1200, "height": 800, "x": 100000, "y": 100000},
    "far off to the left and above": {"width": 1200, "height": 800, "x": -40000, "y": -40000},
    "huge": {"width": 2147483647, "height": 100000, "x": 0, "y": 0},
    "beyond any int": {"width": 1e300, "height": 3e9, "x": 1e300, "y": -1e300},
    "hidden": {"width": 1200, "height": 800, "x": 30, "y": 40, "visible": False},
    "hidden and off screen": {"width": 1200, "height": 800, "x": 5000, "y": 10, "visible": False},
    "tiny": {"width": 1, "height": 1, "x": 10, "y": 10},
    "one pixel at the bottom right": {"width": 1200, "height": 800, "x": 1919, "y": 1199},
    "one pixel column at the left": {"width": 1200, "height": 800, "x": -1199, "y": 100},
    "the title bar above the top": {"width": 1200, "height": 960, "x": 300, "y": -780},
    "undecorated": {"width": 1200, "height": 800, "x": 30, "y": 40, "decorated": False},
    "wrong types": {"width": "1200", "height": [800], "x": "left", "y": None, "visible": "no"},
}


def test_hostile_saved_states_still_give_a_visible_window_on_screen(start_desktop):
    # A first run writes the file, which tells where the program keeps it.
    first = start_desktop()
    first.window()
    first.wait_until_ready_for_signals()
    first.process.send_signal(signal.SIGTERM)
    assert first.wait_exit() == 0
    (state_file,) = list((first.home / ".config").glob("*/.window-state.json"))

    for name, entry in HOSTILE_STATES.items():
        state_file.write_text(json.dumps({"main": entry}))
        desktop = start_desktop(first.home)
        x, y, width, height = geometry_once_mapped(desktop)
        assert not undecorated(desktop.window()), name
        # Wholly on the screen, no larger than it and no smaller than the minimum.
        assert 0 <= x and 0 <= y, (name, x, y)
        assert x + width <= SCREEN[0] and y + height <= SCREEN[1], (name, x, y, width, height)
        assert width >= MIN_WIDTH and height >= MIN_HEIGHT, (name, width, height)
        desktop.wait_until_ready_for_signals()
        desktop.process.send_signal(signal.SIGTERM)
        assert desktop.wait_exit() == 0, name
        # What is saved back is where the window really was.
        saved = json.loads(state_file.read_text())["main"]
        assert (saved["x"], saved["y"], saved["width"], saved["height"]) == (
            x,
            y,
            width,
            height,
        ), name
        assert saved["visible"] is True, name
        assert saved["decorated"] is True, name
