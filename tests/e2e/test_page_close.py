"""A hosted page's window.close() on the real binary: an application window closes only when the
user or the program closes it."""

import signal

from conftest import answer_page, visible_windows, wait_until

DEADLINE = 60.0
REFUSED_CLOSE = (
    "window.close() from the page refused: an application window closes only when the user or "
    "the program closes it"
)

# On its first history entry (the start page forwards with location.replace), the page asks to
# close its window twice, and reports afterwards that it still runs.
CLOSING_PAGE = """<!doctype html><title>closing</title><script>
window.close();
setTimeout(() => { window.close(); setTimeout(() => fetch('/still-here'), 500); }, 500);
</script>"""


def test_window_close_from_the_hosted_page_leaves_the_window_and_the_process(
    start_desktop, scripted_origin
):
    origin = scripted_origin(lambda handler: answer_page(handler, CLOSING_PAGE))
    desktop = start_desktop()

    def reported():
        desktop.check_running("the page reported after it asked to close")
        return ("GET", "/still-here") in origin.methods()

    wait_until(reported, DEADLINE, "the page's report after it asked to close")
    desktop.check_running("the page asked to close its window")
    assert visible_windows(desktop.process.pid, name="^vandrel$")
    refusals = [r for r in desktop.records() if r["message"] == REFUSED_CLOSE]
    # Once for the window, however often its page asks.
    assert len(refusals) == 1, refusals
    assert (refusals[0]["level"], refusals[0]["msg"]) == ("WARN", "native_log")
    desktop.process.send_signal(signal.SIGTERM)
    assert desktop.wait_exit() == 0
    assert "app_exited" in desktop.events()
