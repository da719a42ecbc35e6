"""Page diagnostics and notifications end to end: the real binary, its diagnostics installer in
the hosted page and the start page, page IPC, and the session bus's notification server."""

import json
import pathlib
import subprocess
import urllib.parse

import pytest

from conftest import HOSTED_HOST, HOSTED_PORT, page_record, wait_until

OTHER_PORT = 47815
HOSTED = f"http://{HOSTED_HOST}:{HOSTED_PORT}"
OTHER = f"http://{HOSTED_HOST}:{OTHER_PORT}"
DEADLINE = 60.0

DIAGNOSTICS_PAGE = """<!doctype html><title>diagnostics</title><script>
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  console.error('login failed', {user: 'ann', password: 'hunter2'});
  await fetch('/missing?token=abc').catch(() => {});
  await pause(1200);
  for (let i = 0; i < 70; i++) {
    console.error('burst ' + i);
    await pause(3);
  }
  await pause(1200);
  console.error('after the burst');
  let outcome = 'accepted';
  try {
    await window.__VANDREL_IPC__.invoke('record_diagnostic', {record: {
      event: 'console_error', message: 'x'.repeat(40000), pageId: 'p', navigationType: 'navigate',
      online: true, visibilityState: 'visible', persisted: false}});
  } catch (error) {
    outcome = String(error);
  }
  console.error('oversized: ' + outcome);
})();
</script>"""

NOTIFYING_PAGE = """<!doctype html><title>notify</title><script>
(async () => {
  await Notification.requestPermission();
  new Notification('hosted says hi', {body: 'from the page'});
  await window.__VANDREL_IPC__.invoke('plugin:notification|notify',
                                       {title: 'hosted via ipc', body: 'from the command'});
  console.error('hosted permission ' + Notification.permission);
  setTimeout(() => { location.href = '%s/'; }, 300);
})();
</script>""" % OTHER

OTHER_PAGE = """<!doctype html><title>other</title><script>
(async () => {
  const asked = await Notification.requestPermission();
  const permission = Notification.permission + '-' + asked;
  try { new Notification('other says hi'); } catch (error) {}
  let ipc = 'absent';
  if (window.__VANDREL_IPC__) {
    ipc = await window.__VANDREL_IPC__.invoke('plugin:notification|notify', {title: 'other via ipc'})
      .then(() => 'sent', () => 'refused');
  }
  fetch('/result?permission=' + permission + '&ipc=' + ipc);
})();
</script>"""


def test_page_reports_are_redacted_limited_and_refused_when_oversized(start_desktop, sites):
    sites(HOSTED_PORT, {"/": DIAGNOSTICS_PAGE})
    desktop = start_desktop()

    redacted = page_record(desktop, "console_error", lambda r: r["message"].startswith("login"))
    assert redacted["level"] == "ERROR"
    # The page masks the value; the log's own scrubbing then folds the pair into its marker.
    assert redacted["message"].startswith('login failed {"user":"ann",')
    assert "[redacted]" in redacted["message"] and "hunter2" not in redacted["message"]
    context = redacted["context"]
    assert context["window"] == "main"
    assert len(context["page_id"]) == 36
    assert context["navigation_type"] == "navigate"
    assert context["persisted"] is False and context["visibility"] == "visible"

    failure = page_record(desktop, "http_failure")
    assert failure["message"] == f"404 {HOSTED}/missing"

    page_record(desktop, "console_error", lambda r: r["message"].startswith("oversized"))
    records = desktop.records()
    messages = [(r["msg"], r["message"]) for r in records if "page_id" in (r.get("context") or {})]
    bursts = [m for e, m in messages if e == "console_error" and m.startswith("burst ")]
    assert len(bursts) == 60, bursts
    after = messages.index(("console_error", "after the burst"))
    assert messages[after - 1] == ("log_records_dropped", "10")
    assert ("console_error", "oversized: Diagnostic exceeds size limit") in messages
    assert not any("x" * 1000 in m for _, m in messages)
    assert page_record(desktop, "page_started")["level"] == "INFO"


def test_start_page_reports_its_failed_probe(start_desktop, hosted_origin):
    hosted_origin.refuse()
    desktop = start_desktop()
    failure = page_record(desktop, "network_failure")
    assert failure["level"] == "ERROR"
    assert failure["message"].startswith(f"{HOSTED}/ ")
    assert failure["context"]["window"] == "main"


@pytest.fixture
def notification_server(tmp_path):
    record = tmp_path / "notifications.jsonl"
    record.touch()
    server = subprocess.Popen(
        ["/usr/bin/python3", str(pathlib.Path(__file__).with_name("notification_server.py")),
         str(record)],
        stdout=subprocess.PIPE, text=True,
    )
    assert server.stdout.readline().strip() == "ready"
    yield record
    server.kill()
    server.wait()


def test_notifications_reach_the_server_from_the_hosted_origin_only(
    start_desktop, sites, notification_server
):
    sites(HOSTED_PORT, {"/": NOTIFYING_PAGE})
    other = sites(OTHER_PORT, {"/": OTHER_PAGE, "/result": "ok"})
    desktop = start_desktop()

    permission = page_record(desktop, "console_error", lambda r: "permission" in r["message"])
    assert permission["message"] == "hosted permission granted"

    def other_result():
        desktop.check_running("the other origin's page reported")
        return next((r for r in other.requests if r.startswith("/result")), None)

    result = wait_until(other_result, DEADLINE, "the other origin's result")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(result).query)
    assert "granted" not in query["permission"][0], query
    # A document of an origin that no capability covers has no IPC global to call.
    assert query["ipc"] == ["absent"]

    def summaries():
        lines = notification_server.read_text(encoding="utf-8").splitlines()
        return [json.loads(line)["summary"] for line in lines]

    wait_until(lambda: {"hosted says hi", "hosted via ipc"} <= set(summaries()), DEADLINE,
               "the hosted page's notifications")
    assert not any(summary.startswith("other") for summary in summaries())
