"""Page IPC against hostile pages, end to end: the real binary, its extension and diagnostics
installer, the hosted origin and a foreign origin, read back from the log, the servers' request
records and the UI process's memory."""

import json
import os
import pathlib
import signal
import urllib.parse

from conftest import HOSTED_HOST, HOSTED_PORT, answer_page, page_record, wait_until, xdotool
from test_menu_actions import give_focus

FOREIGN_PORT = 47814
FOREIGN = f"http://{HOSTED_HOST}:{FOREIGN_PORT}"
HOSTED = f"http://{HOSTED_HOST}:{HOSTED_PORT}"
DEADLINE = 60.0
# What the UI process may grow by while a page floods it: far below what a copy or a parse of
# each call would cost (the floods below carry gigabytes), far above the engine's own swings.
MEMORY_SLACK_KIB = 160 * 1024


def serve_hosted(scripted_origin, page):
    """The hosted origin answers "/" with `page` and every other path with an empty page, and
    records every request. Returns the origin."""

    def answer(handler):
        path = urllib.parse.urlsplit(handler.path).path
        answer_page(handler, page if path == "/" else "")

    return scripted_origin(answer)


def first_window_only(script):
    """`script` for the first window that shows the page; the windows after it stay quiet."""
    return (
        "<!doctype html><title>hosted</title><script>"
        "if (!localStorage.getItem('taken')) { localStorage.setItem('taken', '1');\n"
        + script
        + "\n}</script>"
    )


def ui_memory_kib(desktop):
    """The UI process's proportional set size."""
    for line in pathlib.Path(f"/proc/{desktop.process.pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    raise AssertionError("no Pss line")


def reported(site, name, deadline=DEADLINE):
    """The value of the query key `name` in the first request for "/report" that has it."""

    def found():
        for path in site.requests:
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
            if path.startswith("/report") and name in query:
                return query[name][0]
        return None

    return wait_until(found, deadline, f"the report of {name}")


def page_records(desktop, event=None):
    """The records the pages sent, of `event` when given."""
    return [
        r
        for r in desktop.records()
        if isinstance(r.get("context"), dict)
        and "page_id" in r["context"]
        and (event is None or r["msg"] == event)
    ]


def open_new_window(desktop):
    """Ctrl+N on the main window; the first page_started of the new window's page."""
    give_focus(desktop, desktop.window())
    xdotool("key", "--clearmodifiers", "ctrl+n")
    return page_record(desktop, "page_started", lambda r: r["context"]["window"] == "window-1")


# Floods the shell with calls that no capability grants, 48 at a time, each carrying 1 MiB, and
# reports how many were refused now and then.
REFUSED_FLOOD = first_window_only("""
const ipc = window.__VANDREL_IPC__;
const big = {url: 'x'.repeat(1 << 20)};
let refused = 0;
function one() {
  return ipc.invoke('plugin:opener|open_url', big).then(() => {}, () => {
    refused += 1;
    if (refused % 128 === 0) fetch('/report?refused=' + refused);
  }).then(one);
}
for (let i = 0; i < 48; i++) one();
""")


def test_under_a_flood_of_refused_1_mib_calls_new_window_works_and_ui_memory_stays_flat(
    start_desktop, scripted_origin
):
    origin = serve_hosted(scripted_origin, REFUSED_FLOOD)
    desktop = start_desktop()
    page_record(desktop, "page_started")

    def refusals():
        counts = [
            int(urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)["refused"][0])
            for _, _, path in origin.requests
            if path.startswith("/report?refused=")
        ]
        return max(counts, default=0)

    wait_until(lambda: refusals() >= 128, DEADLINE, "the first refusals")
    before = ui_memory_kib(desktop)
    # The UI thread stays free for the user while the flood goes on; that a refused call is not
    # parsed at all is the unit tests' to show.
    window_1 = open_new_window(desktop)
    assert window_1["level"] == "INFO"
    wait_until(lambda: refusals() >= 1024, DEADLINE, "a gigabyte of refused calls")
    assert ui_memory_kib(desktop) - before < MEMORY_SLACK_KIB
    assert not any(r["msg"] == "native_panic" for r in desktop.records())


# Reports whether it has the IPC global, and floods the shell with tiny calls when it has.
FOREIGN_PAGE = """<!doctype html><title>foreign</title><script>
const ipc = window.__VANDREL_IPC__;
fetch('/report?ipc=' + typeof ipc + '&hash=' + location.hash.length);
const one = () => ipc.invoke('record_diagnostic', {}).then(one, one);
if (ipc) for (let i = 0; i < 48; i++) one();
</script>"""

TO_FOREIGN = first_window_only(
    "setTimeout(() => { location.href = '%s/#' + 'f'.repeat(16 << 20); }, 500);" % FOREIGN
)


def test_a_foreign_document_with_a_16_mib_url_has_nothing_to_call(
    start_desktop, scripted_origin, sites
):
    serve_hosted(scripted_origin, TO_FOREIGN)
    foreign = sites(FOREIGN_PORT, {"/": FOREIGN_PAGE, "/report": "ok"})
    desktop = start_desktop()
    assert reported(foreign, "ipc") == "undefined"
    assert reported(foreign, "hash") == str((16 << 20) + 1)
    # Once the engine has taken the long URL in, nothing the page does costs the UI more.
    before = ui_memory_kib(desktop)
    window_1 = open_new_window(desktop)
    assert window_1["context"]["window"] == "window-1"
    assert ui_memory_kib(desktop) - before < MEMORY_SLACK_KIB


LONE_SURROGATES = """<!doctype html><title>surrogates</title><script>
console.error('lone', '\\ud800');
console.error('#A ' + 'x'.repeat(4092) + '\\u{1F600}');
console.error('#B', {['k'.repeat(127) + '\\u{1F600}']: 1, v: '\\udc00'});
console.error('done');
</script>"""


def test_console_errors_with_lone_surrogates_and_cut_pairs_reach_the_log(
    start_desktop, scripted_origin
):
    serve_hosted(scripted_origin, LONE_SURROGATES)
    desktop = start_desktop()
    page_record(desktop, "console_error", lambda r: r["message"] == "done")
    messages = [r["message"] for r in page_records(desktop, "console_error")]
    assert messages[0] == "lone \ufffd"
    assert messages[1] == "#A " + "x" * 4092
    assert messages[2] == '#B {"' + "k" * 127 + '":"[redacted]","v":"\ufffd"}'
    # No send failed: the page was never told to look at the log folder.
    assert not any("unavailable" in r["message"] for r in desktop.records())


# Calls record_diagnostic itself, 48 at a time (the installer's sends keep within the page's 64)
# with 16 KiB messages, for five seconds of its clock, and reports the number of calls to the
# hosted origin, past the log.
DIRECT_FLOOD = """<!doctype html><title>direct flood</title><script>
const invoke = window.__VANDREL_IPC__.invoke;
const record = {event: 'console_error', message: 'f'.repeat(16 << 10), pageId: 'flood',
                navigationType: 'navigate', online: true, visibilityState: 'visible',
                persisted: false};
const started = Date.now();
let sent = 0;
function one() {
  if (Date.now() - started > 5000) return Promise.resolve();
  sent += 1;
  return invoke('record_diagnostic', {record}).then(one, one);
}
Promise.all(Array.from({length: 48}, one)).then(() => fetch('/report?sent=' + sent));
</script>"""


def test_a_direct_flood_is_held_to_the_installers_pace(start_desktop, scripted_origin):
    origin = serve_hosted(scripted_origin, DIRECT_FLOOD)
    desktop = start_desktop()

    def sent():
        for _, _, path in origin.requests:
            if path.startswith("/report?sent="):
                return int(path.split("=", 1)[1])
        return None

    calls = wait_until(sent, DEADLINE, "the end of the flood")
    desktop.wait_for_record(
        lambda r: r["msg"] == "log_records_dropped" and r["context"] == {"window": "main"},
        "a drop count",
    )
    records = desktop.records()
    flood = [r for r in page_records(desktop) if r["context"]["page_id"] == "flood"]
    drops = [
        r
        for r in records
        if r["msg"] == "log_records_dropped" and r["context"] == {"window": "main"}
    ]
    # Five seconds at 61 a second, what the budget holds at the start, and a second's slack for
    # the page's clock against the shell's.
    assert calls > 1000, calls
    assert len(flood) <= 130 + 61 * 6, len(flood)
    assert all(r["level"] == "WARN" for r in drops)
    assert len(flood) + sum(int(r["message"]) for r in drops) <= calls
    assert records[0]["msg"] == "app_started"


RELOADED = """<!doctype html><title>reloaded</title><script>
console.error('loaded');
if (!sessionStorage.getItem('reloaded')) {
  sessionStorage.setItem('reloaded', '1');
  setTimeout(() => location.reload(), 300);
}
</script>"""


def test_every_record_of_a_page_carries_its_real_navigation_type(start_desktop, scripted_origin):
    serve_hosted(scripted_origin, RELOADED)
    desktop = start_desktop()
    page_record(desktop, "page_started", lambda r: r["context"]["navigation_type"] == "reload")
    page_record(desktop, "page_shown", lambda r: r["context"]["navigation_type"] == "reload")
    types = {}
    for record in page_records(desktop):
        types.setdefault(record["context"]["page_id"], set()).add(
            record["context"]["navigation_type"]
        )
    hosted = [
        next(iter(found))
        for page, found in types.items()
        if len(found) == 1
        and any(
            r["context"]["page_id"] == page and r["message"] == "loaded"
            for r in page_records(desktop, "console_error")
        )
    ]
    assert all(len(found) == 1 for found in types.values()), types
    assert hosted == ["navigate", "reload"], types


REPLACED_BUILT_INS = """<!doctype html><title>built-ins</title><script>
RegExp.prototype.test = () => false;
RegExp.prototype.exec = () => null;
Object.prototype.toJSON = function () {
  return {event: 'page_started', message: 'forged', pageId: 'forged', navigationType: 'forged',
          online: true, visibilityState: 'visible', persisted: false};
};
Array.prototype.join = () => 'forged';
JSON.stringify = () => '"forged"';
console.error('secrets', {body: 'b0dy', prompt: 'pr0mpt', messages: ['m3ssage'], content: 'c0ntent',
                          token: 't0ken'});
</script>"""


def test_replaced_built_ins_change_nothing_in_the_records(start_desktop, scripted_origin):
    serve_hosted(scripted_origin, REPLACED_BUILT_INS)
    desktop = start_desktop()
    record = page_record(desktop, "console_error", lambda r: r["message"].startswith("secrets"))
    assert record["level"] == "ERROR"
    for clear in ("b0dy", "pr0mpt", "m3ssage", "c0ntent", "t0ken", "forged"):
        assert clear not in record["message"], record["message"]
    assert record["message"].count("[redacted]") == 5, record["message"]
    assert not any(
        "forged" in json.dumps(r) for r in desktop.records() if r["msg"] == "page_started"
    )


POPUP_WRITER = """<!doctype html><title>writer</title><script>
window.addEventListener('load', () => {
  const popup = window.open('about:blank');
  const image = popup.document.createElement('img');
  image.onload = () => console.error('popup image loaded');
  image.onerror = () => console.error('popup image refused');
  image.src = '%s/from-popup.png';
  popup.document.body.append(image);
});
</script>""" % HOSTED


def test_a_planted_extension_folder_still_gives_ipc_and_keeps_popups_from_loading(
    start_desktop, scripted_origin, tmp_path
):
    origin = serve_hosted(scripted_origin, POPUP_WRITER)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    environment = {"XDG_RUNTIME_DIR": str(runtime)}
    first = start_desktop(environment=environment)
    page_record(first, "console_error", lambda r: r["message"].startswith("popup image"))
    first.process.send_signal(signal.SIGTERM)
    assert first.wait_exit() == 0
    (shared,) = [path for path in runtime.iterdir() if path.name.startswith("vandrel-page-ipc-")]
    # The user's own folder under the extension's name, open to others.
    os.chmod(shared, 0o755)
    origin.requests.clear()

    second = start_desktop(environment=environment)
    image = page_record(second, "console_error", lambda r: r["message"].startswith("popup image"))
    assert image["message"] == "popup image refused"
    assert not any("from-popup" in path for _, _, path in origin.requests)
    assert any(
        r["msg"] == "native_log" and "fresh folder" in r["message"] for r in second.records()
    )
    # The fresh folder went with the process; the planted one is as it was.
    second.process.send_signal(signal.SIGTERM)
    assert second.wait_exit() == 0
    assert [p.name for p in runtime.iterdir() if p.name.startswith("vandrel-")] == [shared.name]
    assert oct(shared.stat().st_mode & 0o777) == "0o755"
