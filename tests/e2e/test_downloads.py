"""Downloads that a hosted page starts, on the real binary: saved in the user's download folder
beside the files already there, never over them, told to the user, and refused for pages that no
capability covers."""

import json

from conftest import HOSTED_HOST, HOSTED_PORT, answer_page, wait_until
from test_page_diagnostics import notification_server  # noqa: F401 (a fixture)

HOSTED = f"http://{HOSTED_HOST}:{HOSTED_PORT}"
# The same server under another name: another origin, which no capability covers.
OTHER = f"http://localhost:{HOSTED_PORT}"
DEADLINE = 60.0
REPORT = b"%PDF-1.4 the hosted page's report\n"
NOTES = b"the hosted page's notes\n"
USERS_REPORT = b"the user's own report, which no download may touch\n"
USERS_NOTES = b"the user's own notes in the home folder\n"
THESIS = b"the user's thesis\n"

# Two downloads by script clicks: the report, then, once the server has sent it (a second click
# while the first is pending would replace it), notes whose suggested name climbs out of the
# download folder.
DOWNLOADING_PAGE = """<!doctype html><title>downloads</title><body><script>
function click(href) {
  const link = document.createElement('a');
  link.href = href;
  link.download = '';
  document.body.append(link);
  link.click();
}
(async () => {
  click('/report.pdf?token=secret');
  while (!(await fetch('/sent?/report.pdf')).ok) await new Promise((r) => setTimeout(r, 100));
  click('/notes');
})();
</script></body>"""

# The hosted page goes to another origin, whose page starts a download by a plain navigation.
LEAVING_PAGE = (
    f"<!doctype html><title>leaving</title><script>location.href = '{OTHER}/other';</script>"
)
OTHER_PAGE = "<!doctype html><title>other</title><script>location.href = '/report.pdf';</script>"

ATTACHMENTS = {
    "/report.pdf": (REPORT, 'attachment; filename="report.pdf"'),
    "/notes": (NOTES, 'attachment; filename="../notes.txt"'),
}


def serving(page):
    """A scripted origin's answer: `page` at "/", the attachments, "/other" for the other origin,
    and "/sent?PATH", found only once the attachment at PATH was sent."""
    sent = set()

    def answer(handler):
        path, _, query = handler.path.partition("?")
        if path == "/sent":
            if query in sent:
                answer_page(handler, "sent")
            else:
                answer_page(handler, "not yet", status=404)
        elif path in ATTACHMENTS:
            body, disposition = ATTACHMENTS[path]
            handler.send_response(200)
            handler.send_header("Content-Type", "application/octet-stream")
            handler.send_header("Content-Disposition", disposition)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            if handler.command != "HEAD":
                handler.wfile.write(body)
                sent.add(path)
        elif path == "/other":
            answer_page(handler, OTHER_PAGE)
        else:
            answer_page(handler, page)

    return answer


def download_records(desktop):
    return [r for r in desktop.records() if r["msg"].startswith("download_")]


def contents(folder):
    """Every entry of a folder, hidden ones included, with its bytes."""
    return {
        path.name: path.read_bytes() if path.is_file() else "folder" for path in folder.iterdir()
    }


def test_a_download_beside_a_file_of_its_name_leaves_that_file_and_saves_a_new_one(
    tmp_path, start_desktop, scripted_origin, notification_server  # noqa: F811
):
    scripted_origin(serving(DOWNLOADING_PAGE))
    home = tmp_path / "home"
    downloads = home / "Downloads"
    downloads.mkdir(parents=True)
    (downloads / "report.pdf").write_bytes(USERS_REPORT)
    (home / "notes.txt").write_bytes(USERS_NOTES)
    (home / "thesis.odt").write_bytes(THESIS)

    desktop = start_desktop(home)
    saved = wait_until(
        lambda: (lambda r: r if len(r) >= 2 else None)(
            [r for r in download_records(desktop) if r["msg"] == "download_saved"]
        ),
        DEADLINE,
        "both downloads saved",
    )
    messages = sorted(r["message"] for r in saved)
    # The address as the log writes every URL: without its query.
    assert messages == [
        f"{HOSTED}/notes saved as notes.txt",
        f"{HOSTED}/report.pdf saved as report (1).pdf",
    ], messages
    for record in saved:
        assert (record["level"], record["context"]) == ("INFO", {"window": "main"})

    assert contents(downloads) == {
        "report.pdf": USERS_REPORT,
        "report (1).pdf": REPORT,
        "notes.txt": NOTES,
    }
    assert (home / "notes.txt").read_bytes() == USERS_NOTES
    assert (home / "thesis.odt").read_bytes() == THESIS

    def notifications():
        lines = notification_server.read_text(encoding="utf-8").splitlines()
        return [json.loads(line) for line in lines]

    told = wait_until(
        lambda: (lambda n: n if len(n) >= 2 else None)(
            [n for n in notifications() if n["summary"] == "Download finished"]
        ),
        DEADLINE,
        "the notifications of both downloads",
    )
    assert sorted(n["body"] for n in told) == [
        f"notes.txt was saved in {downloads}",
        f"report (1).pdf was saved in {downloads}",
    ]
    assert all(n["app"] == "vandrel" for n in told)


def test_downloads_go_to_the_xdg_download_folder_made_when_missing(
    tmp_path, start_desktop, scripted_origin
):
    scripted_origin(serving(DOWNLOADING_PAGE))
    home = tmp_path / "home"
    # The desktop's own setting of where downloads go; the folder does not exist yet.
    (home / ".config").mkdir(parents=True)
    (home / ".config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')

    desktop = start_desktop(home)
    wait_until(
        lambda: len([r for r in download_records(desktop) if r["msg"] == "download_saved"]) >= 2,
        DEADLINE,
        "both downloads saved",
    )
    assert contents(home / "Fetched") == {"report.pdf": REPORT, "notes.txt": NOTES}
    assert not (home / "Downloads").exists()


def test_a_page_of_another_origin_in_the_window_downloads_nothing(
    start_desktop, scripted_origin
):
    origin = scripted_origin(serving(LEAVING_PAGE))
    desktop = start_desktop()
    refused = desktop.wait_for_record(
        lambda r: r["msg"] == "download_refused", "the refused download", DEADLINE
    )
    assert refused["level"] == "WARN"
    assert refused["context"] == {"window": "main"}
    assert refused["message"] == (
        f"{OTHER}/report.pdf refused: no capability covers the page that started it"
    )
    assert ("GET", "/other") in origin.methods()
    assert not (desktop.home / "Downloads").exists()
    assert [r["msg"] for r in download_records(desktop)] == ["download_refused"]
