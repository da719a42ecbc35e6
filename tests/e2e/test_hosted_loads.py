"""What the main window does when the hosted origin answers the probe but not the page: a page
that never comes, a connection reset, a redirect that ends the web process."""

import socket
import struct
import subprocess
import threading
import time

from conftest import HOSTED_TITLE, answer_page, artefact_path, screenshot, wait_until

HOSTED_PAGE = f"<!doctype html><title>{HOSTED_TITLE}</title><body><h1>hosted</h1></body>"
# The start page gives a navigation 20 s to replace it, then waits 2 s after its first failure.
WATCHDOG = 20.0
FIRST_WAIT = 2.0
DEADLINE = 60.0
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


def test_a_redirect_that_ends_the_web_process_is_reloaded_a_bounded_number_of_times(
    start_desktop, scripted_origin
):
    def answer(handler):
        if handler.command == "HEAD":
            return answer_page(handler, "")
        answer_page(handler, "", status=302, headers=[("Location", "file:///etc/hostname")])

    origin = scripted_origin(answer)
    desktop = start_desktop()
    stopped = desktop.wait_for_record(
        lambda r: r["message"].startswith("webview not reloaded"), "the end of the reloads",
        DEADLINE,
    )
    assert (stopped["msg"], stopped["level"]) == ("native_log", "WARN")
    gets = len([r for r in origin.requests if r[1] == "GET"])
    # Nothing more happens: no reload, no further page request.
    time.sleep(3.0)
    desktop.check_running("the reloads stopped")
    records = desktop.records()
    assert [r["msg"] for r in records].count("web_content_process_reloaded") == 3
    assert len([r for r in records if r["message"].startswith("webview not reloaded")]) == 1
    assert len([r for r in origin.requests if r[1] == "GET"]) == gets
    artefact_path("crash-reloads.txt").write_text("\n".join(map(str, origin.methods())))
