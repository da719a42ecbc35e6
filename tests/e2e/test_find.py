"""Find… on the real binary, chosen from the keyboard on a hosted page that watches every key
and has a stand-in of its own for what Find… calls: the box opens, searches what the user types
and leaves the match selected, and the page sees none of the keys typed in it."""

from conftest import screenshot, wait_until, xdotool
from test_menu_actions import (
    ACTION_DEADLINE,
    activations,
    give_focus,
    state_page_handler,
    wait_for_state,
)

# It posts every key it hears, from the window in the capture phase, where the focus goes, and its
# selection whenever that changes.
WATCHING_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>vandrel watching page</title></head>
<body><p>Alpha gamma beta</p>
<script>
  const post = (state) => fetch("/state", {method: "POST", body: JSON.stringify(state)});
  for (const type of ["keydown", "keyup", "input"]) {
    window.addEventListener(type, (event) => post({seen: type + " " + event.key}), true);
  }
  document.addEventListener("focusin", (event) => post({focus: event.target.localName}));
  document.addEventListener("selectionchange", () => {
    post({selected: document.getSelection().toString()});
  });
  window.__vandrelFind = {open() { post({impostor: true}); }};
  post({ready: true});
</script></body></html>"""


def test_find_searches_in_a_box_whose_keys_the_page_never_sees(start_desktop, hosted_origin):
    handler, states = state_page_handler(WATCHING_PAGE)
    hosted_origin.serve(handler=handler)
    desktop = start_desktop()
    window = desktop.window()
    wait_for_state(desktop, states, lambda s: s.get("ready"), "the watching page")
    give_focus(desktop, window)

    heard = len(states)
    xdotool("key", "--clearmodifiers", "ctrl+f")
    wait_until(lambda: activations(desktop, "find") == 1, ACTION_DEADLINE, "Find… in the menu")
    # The page sees only that the focus went to the box's host.
    wait_for_state(desktop, states, lambda s: s.get("focus") == "div", "the box's field", heard)
    xdotool("key", "--clearmodifiers", "--delay", "50", "g", "a", "m", "m", "a")
    screenshot("find-in-the-hosted-page.png")
    xdotool("key", "--clearmodifiers", "Escape")
    # The box found the word and, closed, left it as the page's selection.
    wait_for_state(
        desktop, states, lambda s: s.get("selected") == "gamma", "the match selected", heard
    )
    # The keys that chose Find… and gave the focus are the page's; none typed in the box are.
    seen = [s["seen"] for s in states if "seen" in s]
    typed = [key for key in seen if key.split(" ")[1] in ("g", "a", "m", "Escape", "undefined")]
    assert typed == [], seen
    assert not any(s.get("impostor") for s in states), states
