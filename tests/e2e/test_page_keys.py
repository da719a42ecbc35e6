"""The editing keys on the real binary: a hosted page sees them before the menu acts on them,
and its preventDefault() stops the edit."""

import urllib.parse

from conftest import answer_page, wait_until, xdotool

DEADLINE = 60.0

# A text area whose page cancels Ctrl+A and Ctrl+Z, and reports every key and its state.
EDITOR_PAGE = """<!doctype html><title>editor</title><textarea id="t"></textarea><script>
const t = document.getElementById('t');
t.focus();
document.execCommand('insertText', false, 'hosted text');
t.setSelectionRange(3, 5);
function report(key) {
  fetch('/seen?' + new URLSearchParams({key, value: t.value, start: t.selectionStart,
                                        end: t.selectionEnd}));
}
document.addEventListener('keydown', (e) => {
  if (!e.ctrlKey || e.key === 'Control') return;
  if (e.key === 'a' || e.key === 'z') e.preventDefault();
  setTimeout(() => report(e.key), 100);
});
setTimeout(() => report('ready'), 0);
</script>"""



def test_the_page_sees_ctrl_a_and_ctrl_z_first_and_its_prevent_default_stops_the_edit(
    start_desktop, scripted_origin
):
    origin = scripted_origin(lambda handler: answer_page(handler, EDITOR_PAGE))

    def reports():
        seen = []
        for _, method, path in origin.requests:
            if method == "GET" and path.startswith("/seen?"):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
                seen.append({key: values[0] for key, values in query.items()})
        return seen

    desktop = start_desktop()
    window = desktop.window()
    wait_until(lambda: any(r["key"] == "ready" for r in reports()), DEADLINE, "the editor")
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--clearmodifiers", "--delay", "100", "ctrl+a", "ctrl+z")

    seen = wait_until(
        lambda: (lambda r: r if {"a", "z"} <= {x["key"] for x in r} else None)(reports()),
        DEADLINE,
        "the page's reports of Ctrl+A and Ctrl+Z",
    )
    # Neither Select All nor Undo ran: the text and the selection are as the page left them.
    for report in seen:
        assert (report["value"], report["start"], report["end"]) == ("hosted text", "3", "5"), seen
    desktop.check_running("the keys were pressed")
