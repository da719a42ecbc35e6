"""What the main window does when the hosted origin answers the probe but not the page: a page
that never comes, a connection reset, a redirect that ends the web process."""

import json
import socket
import struct
import subprocess
import threading
import time

from conftest import (
    HOSTED_HOST,
    HOSTED_PORT,
    HOSTED_TITLE,
    activations,
    answer_page,
    artefact_path,
    colour_count,
    give_focus,
    page_load,
    screenshot,
    wait_until,
    xdotool,
)

HOSTED_PAGE = f"<!doctype html><title>{HOSTED_TITLE}</title><body><h1>hosted</h1></body>"
# The start page gives a navigation 20 s to replace it, then waits 2 s after its first failure.
WATCHDOG = 20.0
FIRST_WAIT = 2.0
DEADLINE = 60.0
ACTION_DEADLINE = 30.0
# Pixels that differ between two pictures of the same start page state: the progress bar moves.
SAME_STATE_PIXELS = 1000


def reset(handler):
    """Ends the request's connection with a reset instead of an answer."""
    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    handler.close_connection = True


def differing_pixels(first, second):
    result = subprocess.run(
        ["/usr/bin/compare", "-metric", "AE", "-fuzz", "10%", str(first), str(second), "null:"],
        capture_output=True, text=True, timeout=60, check=False,
    )
    return int(float(result.stderr.split()[0]))


def page_loads(desktop):
    return [
        (r["msg"], r["context"]["surface"])
        for r in desktop.records()
        if r["msg"].startswith("page_load_") and r["context"]["window"] == "main"
    ]


def test_a_page_that_never_comes_gives_offline_and_a_later_probe(start_desktop, scripted_origin):
    release = threading.Event()

    def answer(handler):
        heads = [r for r in origin.requests if r[1] == "HEAD"]
        if handler.command == "GET":
            release.wait(DEADLINE)  # the page never comes
            return reset(handler)
        if len(heads) == 1:
            return answer_page(handler, "")
        reset(handler)  # later probes fail: the page stays offline

    origin = scripted_origin(answer)
    try:
        desktop = start_desktop()
        first_get = wait_until(
            lambda: next((r for r in origin.requests if r[1] == "GET"), None),
            DEADLINE, "the first page request",
        )
        desktop.window()
        loading = screenshot("start-page-navigation-pending.png")

        # One real wait of the watchdog: the page's timers run while its navigation is pending.
        second_head = wait_until(
            lambda: (lambda heads: heads[1] if len(heads) > 1 else None)(
                [r for r in origin.requests if r[1] == "HEAD"]
            ),
            WATCHDOG + FIRST_WAIT + 15.0,
            "the probe after the watchdog",
        )
        gap = second_head[0] - first_get[0]
        assert WATCHDOG + FIRST_WAIT - 1.0 <= gap <= WATCHDOG + FIRST_WAIT + 4.0, gap
        # That probe failed: the page shows its offline block, not the loading line.
        offline = wait_until(
            lambda: (lambda shot: shot if differing_pixels(loading, shot) > SAME_STATE_PIXELS
                     else None)(screenshot("start-page-offline-after-watchdog.png")),
            5.0, "the offline block",
        )
        # And it keeps trying, 4 s later.
        wait_until(
            lambda: len([r for r in origin.requests if r[1] == "HEAD"]) >= 3,
            15.0, "the next probe",
        )
        assert ("page_load_finished", "hosted") not in page_loads(desktop)
    finally:
        release.set()


def test_a_reset_page_load_returns_to_the_start_page_and_forwards_later(
    start_desktop, scripted_origin
):
    def answer(handler):
        gets = [r for r in origin.requests if r[1] == "GET"]
        if handler.command == "GET" and len(gets) == 1:
            return reset(handler)
        answer_page(handler, HOSTED_PAGE)

    origin = scripted_origin(answer)
    desktop = start_desktop()
    desktop.wait_for_record(
        lambda r: r["msg"] == "page_load_finished" and r["context"]["surface"] == "hosted",
        "the hosted page after the reset", DEADLINE,
    )
    loads = page_loads(desktop)
    # Started, failed, back on the start page, then the hosted page itself.
    assert loads == [
        ("page_load_started", "start"),
        ("page_load_finished", "start"),
        ("page_load_started", "hosted"),
        ("page_load_started", "start"),
        ("page_load_finished", "start"),
        ("page_load_started", "hosted"),
        ("page_load_finished", "hosted"),
    ], loads
    failures = [r for r in desktop.records() if r["message"].startswith("page_load_failed: ")]
    assert len(failures) == 1, failures
    assert (failures[0]["msg"], failures[0]["level"]) == ("native_log", "WARN")
    assert failures[0]["context"] == {"target": "vandrel_desktop"}
    gets = [r for r in origin.requests if r[1] == "GET"]
    assert len(gets) == 2, origin.methods()


def records_after(desktop, record):
    """The records written after `record`."""
    records = desktop.records()
    return records[records.index(record) + 1:]


def wait_for_record_after(desktop, earlier, predicate, what, deadline):
    """The first record after `earlier` for which `predicate` holds, once it has been written."""

    def found():
        desktop.check_running(f"{what} was written")
        return next((r for r in records_after(desktop, earlier) if predicate(r)), None)

    return wait_until(found, deadline, what)


def heads_after(origin, moment):
    return [at for at, method, _ in origin.requests if method == "HEAD" and at > moment]


def assert_waits_grow(times, waits):
    """Each gap between the `times` is at least the start page's wait before that attempt: the
    waits after the failures grow as the start page's retry delays do."""
    gaps = [later - earlier for earlier, later in zip(times, times[1:])]
    assert len(gaps) >= len(waits), gaps
    for gap, wait in zip(gaps, waits):
        assert gap >= wait - 0.2, (gaps, waits)


def test_after_the_reloads_stop_the_window_waits_offline_and_reload_brings_the_page_back(
    start_desktop, scripted_origin
):
    healthy = threading.Event()

    def answer(handler):
        if handler.command == "HEAD":
            return answer_page(handler, "")
        if healthy.is_set():
            return answer_page(handler, HOSTED_PAGE)
        # WebKit's UI process ends a web process that brings it a file: URL it may not read.
        answer_page(handler, "", status=302, headers=[("Location", "file:///etc/hostname")])

    origin = scripted_origin(answer)
    desktop = start_desktop()
    window = desktop.window()
    wait_until(
        lambda: any(r[1] == "GET" for r in origin.requests), DEADLINE, "the first page request"
    )
    loading = screenshot("reloads-stopped-loading.png")
    stopped = desktop.wait_for_record(
        lambda r: r["message"].startswith("webview not reloaded"), "the end of the reloads",
        DEADLINE,
    )
    assert (stopped["msg"], stopped["level"]) == ("native_log", "WARN")
    # The start page comes back in place of the ended page, offline: it waits before it probes,
    # longer after each page that ended its web process again.
    wait_for_record_after(
        desktop, stopped, page_load("page_load_finished", "start"),
        "the start page after the reloads stopped", DEADLINE,
    )
    back_at = time.monotonic()
    offline = wait_until(
        lambda: (lambda shot: shot if differing_pixels(loading, shot) > SAME_STATE_PIXELS
                 else None)(screenshot("reloads-stopped-offline.png")),
        5.0, "the offline block",
    )
    assert colour_count(offline) >= 3, offline
    heads = wait_until(
        lambda: (lambda found: found if len(found) >= 3 else None)(heads_after(origin, back_at)),
        DEADLINE, "three probes after the reloads stopped",
    )
    # Read from the log a little after it was written: the first wait looks a little shorter.
    assert heads[0] - back_at >= FIRST_WAIT - 0.5, heads[0] - back_at
    assert_waits_grow(heads[:3], [4.0, 8.0])
    records = desktop.records()
    assert [r["msg"] for r in records].count("web_content_process_reloaded") == 3
    assert len([r for r in records if r["message"].startswith("webview not reloaded")]) == 1

    # The server is well again; Reload tries at once and the hosted page comes.
    healthy.set()
    give_focus(desktop, window)
    pressed = desktop.records()[-1]
    xdotool("key", "--clearmodifiers", "ctrl+r")
    wait_for_record_after(
        desktop, pressed, page_load("page_load_finished", "hosted"), "the hosted page after Reload",
        ACTION_DEADLINE,
    )
    assert activations(desktop, "reload") == 1
    artefact_path("crash-reloads.txt").write_text("\n".join(map(str, origin.methods())))


def test_a_server_that_answers_the_probe_but_resets_every_page_ends_offline_with_growing_waits(
    start_desktop, scripted_origin
):
    def answer(handler):
        if handler.command == "HEAD":
            return answer_page(handler, "")
        reset(handler)

    origin = scripted_origin(answer)
    desktop = start_desktop()
    desktop.window()
    wait_until(
        lambda: any(r[1] == "GET" for r in origin.requests), DEADLINE, "the first page request"
    )
    loading = screenshot("reset-pages-loading.png")
    # 2, 4 and 8 s after the first three failed loads: four page requests in about 15 s.
    gets = wait_until(
        lambda: (lambda found: found if len(found) >= 4 else None)(
            [at for at, method, _ in origin.requests if method == "GET"]
        ),
        DEADLINE, "four page requests",
    )
    assert_waits_grow(gets[:4], [2.0, 4.0, 8.0])
    offline = wait_until(
        lambda: (lambda shot: shot if differing_pixels(loading, shot) > SAME_STATE_PIXELS
                 else None)(screenshot("reset-pages-offline.png")),
        15.0, "the offline block",
    )
    assert colour_count(offline) >= 3, offline
    failures = [r for r in desktop.records() if r["message"].startswith("page_load_failed: ")]
    assert len(failures) >= 3, failures


TLS_LESS_URL = f"https://{HOSTED_HOST}:{HOSTED_PORT}/"


def test_a_failed_load_of_another_site_is_logged_as_such_and_reload_asks_again(
    start_desktop, scripted_origin
):
    page = (
        f"<!doctype html><title>{HOSTED_TITLE}</title><body><h1>hosted</h1><script>"
        "if (!sessionStorage.getItem('left')) { sessionStorage.setItem('left', '1');"
        f"  setTimeout(() => {{ location.href = {json.dumps(TLS_LESS_URL)}; }}, 200); }}"
        "</script></body>"
    )
    origin = scripted_origin(lambda handler: answer_page(handler, page))
    desktop = start_desktop()
    window = desktop.window()
    failed = desktop.wait_for_record(
        lambda r: r["message"].startswith("page_load_failed: "), "the failed load", DEADLINE
    )
    assert (failed["msg"], failed["level"]) == ("native_log", "WARN")
    finished = wait_for_record_after(
        desktop, failed, lambda r: r["msg"] == "page_load_finished", "the failed load's end",
        DEADLINE,
    )
    assert finished["context"] == {"surface": "external", "window": "main"}
    screenshot("failed-external-load.png")
    # The load that failed is the other site's, from its start to its end; the engine's error
    # page for it, if any, follows as a load of that site too.
    loads = page_loads(desktop)
    left = loads.index(("page_load_finished", "hosted")) + 1
    assert loads[left:left + 2] == [
        ("page_load_started", "external"),
        ("page_load_finished", "external"),
    ], loads
    assert all(surface == "external" for _, surface in loads[left:]), loads

    give_focus(desktop, window)
    pressed = desktop.records()[-1]
    xdotool("key", "--clearmodifiers", "ctrl+r")
    again = wait_for_record_after(
        desktop, pressed, lambda r: r["message"].startswith("page_load_failed: "),
        "the failure of the load Reload asked for again", ACTION_DEADLINE,
    )
    after = records_after(desktop, pressed)
    started = [r for r in after if r["msg"] == "page_load_started"]
    assert started and started[0]["context"]["surface"] == "external", after
    assert not any(page_load("page_load_finished", "hosted")(r) for r in after), after
    assert again["level"] == "WARN"
