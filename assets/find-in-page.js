// The find box of an application window: window.__vandrelFind.open() shows a small search field
// over the page that selects the matches of the page's rendered text one at a time. Runs in a
// script world of its own at the start of every page load in the main frame, before the page's
// own scripts: it shares the page's DOM but none of its JavaScript objects, so no global or
// prototype of the page's reaches the box, its closed root or what Find… calls.
(() => {
  'use strict';

  const HOST_STYLE = 'position:fixed;top:12px;right:16px;z-index:2147483647';
  // The host is an element of the page's, open to the page's style sheets. Important declarations
  // from inside its root outrank every one of the page's, its own important ones included.
  const HOST_GUARD =
    ':host{all:initial!important;color-scheme:light dark!important;display:block!important;' +
    'position:fixed!important;top:12px!important;right:16px!important;' +
    'z-index:2147483647!important}' +
    ':host([hidden]){display:none!important}' +
    ':host::backdrop{display:none!important}';
  const BOX_STYLE =
    HOST_GUARD +
    'form{display:flex;align-items:center;gap:8px;padding:10px;background:Canvas;' +
    'color:CanvasText;border:1px solid GrayText;border-radius:8px;' +
    'box-shadow:0 3px 12px #0003;font:13px system-ui}' +
    'input{width:200px;padding:5px}' +
    'button{padding:4px 8px;cursor:pointer}';
  const FIELD_LABEL = 'Find in page';
  const NO_MATCHES = 'No matches';
  // Text of these elements is source or form data, not page text.
  const UNSEARCHED = 'script,style,noscript,textarea,input';
  // The engine keeps one selection per document: putting the caret back into the field takes the
  // page's selection away from the match. A highlight keeps the match marked meanwhile.
  const MARK = 'vandrel-find';
  const MARK_STYLE = `::highlight(${MARK}){background-color:Highlight;color:HighlightText}`;
  // What the user types or pastes into the box; at the window such an event's target is the host.
  const OWN_EVENTS = [
    'keydown', 'keypress', 'keyup', 'beforeinput', 'input', 'textInput', 'compositionstart',
    'compositionupdate', 'compositionend', 'copy', 'cut', 'paste',
  ];

  let host = null;
  let root = null;
  let input = null;
  let status = null;
  let index = -1;
  let query = '';
  // The range of the current match, as the latest step selected it.
  let current = null;
  let highlight = null;
  let markSheet = null;
  // Keys pressed in the box and not yet released: their release is the box's too, wherever the
  // focus went meanwhile (Escape closes the box before its key comes up). A key pressed in the
  // page stays the page's, up to its release in the box.
  const pressed = new Set();

  function button(type, label, text) {
    const element = document.createElement('button');
    element.type = type;
    element.setAttribute('aria-label', label);
    element.textContent = text;
    return element;
  }

  function build() {
    const box = document.createElement('div');
    box.setAttribute('style', HOST_STYLE);
    // In the top layer it shows over the page's modal dialogs and full-screen elements too.
    box.setAttribute('popover', 'manual');
    const shadow = box.attachShadow({mode: 'closed'});

    const style = document.createElement('style');
    style.textContent = BOX_STYLE;
    const form = document.createElement('form');
    form.setAttribute('role', 'search');
    const field = document.createElement('input');
    field.type = 'text';
    field.setAttribute('aria-label', FIELD_LABEL);
    field.placeholder = FIELD_LABEL;
    const shown = document.createElement('span');
    shown.setAttribute('aria-live', 'polite');
    const previous = button('button', 'Previous match', '\u2191');
    const next = button('submit', 'Next match', '\u2193');
    const close = button('button', 'Close find', '\u00d7');
    form.append(field, shown, previous, next, close);
    shadow.append(style, form);

    // Enter in the field, with or without Shift, submits the form like "Next match".
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      search(false);
    });
    previous.addEventListener('click', () => search(true));
    close.addEventListener('click', hide);
    // The user's own typing never gets here (see `keep`); these serve events made by script.
    field.addEventListener('input', edited);
    field.addEventListener('keydown', keyDown);

    host = box;
    root = shadow;
    input = field;
    status = shown;
  }

  function edited() {
    search(false);
  }

  function keyDown(event) {
    if (event.key !== 'Escape') return;
    // Escape is the box's: no modal dialog of the page's closes with it.
    event.preventDefault();
    hide();
  }

  // Keyboard and input events from inside the box reach none of the page's listeners, capture
  // phase included: this listener was added before any of the page's, so it stops them first.
  // Their default actions (typing, the form's submission) still happen, but the box's own
  // listeners miss them too, so it does here what those would have done.
  function keep(event) {
    if (!event.isTrusted) return;
    if (event.type === 'keyup') {
      if (pressed.delete(event.code)) event.stopImmediatePropagation();
      return;
    }
    if (host === null || event.target !== host) return;
    event.stopImmediatePropagation();
    const inField = root.activeElement === input;
    if (event.type === 'keydown') {
      pressed.add(event.code);
      if (inField) keyDown(event);
    } else if (event.type === 'input' && inField) {
      edited();
    }
  }

  // A key released while the window had no focus never comes up here.
  function forget() {
    pressed.clear();
  }

  function guard() {
    for (const type of OWN_EVENTS) window.addEventListener(type, keep, true);
    window.addEventListener('blur', forget);
  }

  function mark() {
    if (!current || typeof Highlight !== 'function' || !window.CSS || !CSS.highlights) return;
    if (!highlight) {
      highlight = new Highlight();
      markSheet = new CSSStyleSheet();
      markSheet.replaceSync(MARK_STYLE);
    }
    // Again each time: the page may have replaced its adopted style sheets or highlights.
    if (!document.adoptedStyleSheets.includes(markSheet)) {
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, markSheet];
    }
    if (CSS.highlights.get(MARK) !== highlight) CSS.highlights.set(MARK, highlight);
    // The same highlight changed in place: the engine repaints a changed highlight's ranges, not
    // those of one it drops from its registry.
    highlight.clear();
    if (shows(current)) highlight.add(current);
  }

  function unmark() {
    if (highlight) highlight.clear();
  }

  // A match in text hidden by visibility is counted but neither selected nor marked: the engine
  // would move the selection to the next text it shows, and paint the mark over that text and
  // leave the paint there.
  function shows(range) {
    const parent = range.startContainer.parentElement;
    return !!parent && getComputedStyle(parent).visibility === 'visible';
  }

  function select(range) {
    const selection = document.getSelection();
    selection.removeAllRanges();
    if (shows(range)) selection.addRange(range);
  }

  // With the field hidden the match can be the page's selection again, as the step made it,
  // unless the user has selected something of the page since.
  function hide() {
    host.hidden = true;
    unmark();
    const selection = document.getSelection();
    if (current && (!selection.rangeCount || selection.getRangeAt(0).collapsed)) select(current);
  }

  function searched(node) {
    const parent = node.parentElement;
    if (!parent || parent.closest(UNSEARCHED)) return false;
    // No client rectangles: not rendered (display:none and the like). The engine lays out what
    // it skips painting too (the content of a closed details element): that has rectangles.
    if (!parent.getClientRects().length) return false;
    return typeof parent.checkVisibility !== 'function' || parent.checkVisibility();
  }

  // `text` lower-cased as a whole (as the field's text is), and where each of its code units came
  // from: the letter of `text` that begins at `from[i]` and ends at `to[i]`. Lower-casing may
  // lengthen a letter (the dotted capital I gives two units) or, in some locales, join two.
  function lowered(text) {
    const lower = text.toLocaleLowerCase();
    if (lower.length === text.length) return {lower, from: null, to: null};
    const from = [];
    const to = [];
    let joined = '';
    let at = 0;
    const take = (piece, start, end) => {
      for (let i = 0; i < piece.length; i++) {
        from.push(start);
        to.push(end);
      }
      joined += piece;
    };
    // Casing rules look at neighbouring letters but never across white space: a run lowered
    // alone reads as in the whole text. Letter by letter only where the run's length changes.
    for (const [run] of text.matchAll(/\s+|\S+/gu)) {
      const whole = run.toLocaleLowerCase();
      if (whole.length === run.length) {
        for (let i = 0; i < run.length; i++) take(whole[i], at + i, at + i + 1);
        at += run.length;
        continue;
      }
      for (const letter of run) {
        take(letter.toLocaleLowerCase(), at, at + letter.length);
        at += letter.length;
      }
    }
    return {lower: joined, from, to};
  }

  // Every occurrence of `value` in the rendered text nodes under the body (the root element of a
  // document without one), in document order and left to right within a node, without overlaps;
  // each as the range of the node's own text that it came from.
  function matches(value) {
    const found = [];
    const top = document.body || document.documentElement;
    if (!top) return found;
    const walker = document.createTreeWalker(top, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!searched(node)) continue;
      const {lower, from, to} = lowered(node.data);
      for (let at = lower.indexOf(value); at !== -1; at = lower.indexOf(value, at + value.length)) {
        const end = at + value.length;
        found.push({node, start: from ? from[at] : at, end: to ? to[end - 1] : end});
      }
    }
    return found;
  }

  function scrolls(element) {
    const style = getComputedStyle(element);
    return /auto|scroll|hidden|overlay/.test(style.overflowX + style.overflowY);
  }

  // By how much to scroll a box whose visible part runs from `low` to `high` so that the stretch
  // from `start` to `end` comes into it: centred when `centre`, else the least that shows it.
  function offset(start, end, low, high, centre) {
    if (centre) return (start + end) / 2 - (low + high) / 2;
    if (start < low) return start - low;
    if (end > high) return Math.min(start - low, end - high);
    return 0;
  }

  // Brings the match itself into view, vertically centred where it can be: every box that
  // scrolls around it, innermost first, then the view. Centring its parent element instead shows
  // nothing of it when that element is taller than the view. Instant: a smooth scroll of the
  // page's would still be under way when the next box is measured.
  function reveal(range) {
    const scroller = document.scrollingElement;
    for (let box = range.startContainer.parentElement; box; box = box.parentElement) {
      if (box === scroller || !scrolls(box)) continue;
      const match = range.getBoundingClientRect();
      const frame = box.getBoundingClientRect();
      const top = frame.top + box.clientTop;
      const left = frame.left + box.clientLeft;
      box.scrollBy({
        top: offset(match.top, match.bottom, top, top + box.clientHeight, true),
        left: offset(match.left, match.right, left, left + box.clientWidth, false),
        behavior: 'instant',
      });
    }
    const match = range.getBoundingClientRect();
    // The view without its scroll bars.
    const height = scroller ? scroller.clientHeight : innerHeight;
    const width = scroller ? scroller.clientWidth : innerWidth;
    window.scrollBy({
      top: offset(match.top, match.bottom, 0, height, true),
      left: offset(match.left, match.right, 0, width, false),
      behavior: 'instant',
    });
  }

  function search(backward) {
    const caret = input.selectionStart;
    const value = input.value.toLocaleLowerCase();
    if (!value) {
      status.textContent = '';
      return;
    }
    if (value !== query) {
      index = -1;
      query = value;
    }
    const found = matches(value);
    if (!found.length) {
      status.textContent = NO_MATCHES;
      return;
    }
    const count = found.length;
    if (index === -1) {
      index = backward ? count - 1 : 0;
    } else {
      index = (((backward ? index - 1 : index + 1) % count) + count) % count;
    }

    const {node, start, end} = found[index];
    const range = document.createRange();
    range.setStart(node, start);
    range.setEnd(node, end);
    select(range);
    current = range;
    mark();
    reveal(range);
    status.textContent = `${index + 1} of ${count}`;

    input.focus({preventScroll: true});
    input.setSelectionRange(caret, caret);
  }

  // Everything outside the page's topmost modal dialog is inert: while one is open the host goes
  // into it (the top layer still shows it over the dialog). Which dialog is topmost the engine
  // does not say: the first place where the field takes the focus.
  function place() {
    const places = [...document.querySelectorAll('dialog:modal')].reverse();
    places.push(document.body || document.documentElement || document);
    for (const into of places) {
      if (host.parentNode !== into) into.append(host);
      // Shown again: the latest shown is on top of the top layer.
      if (typeof host.showPopover === 'function') {
        host.setAttribute('popover', 'manual');
        if (host.matches(':popover-open')) host.hidePopover();
        host.showPopover();
      }
      input.focus();
      if (root.activeElement === input) return;
    }
  }

  function open() {
    if (!host) build();
    // Again: a page that opened its document anew has lost its listeners and the box with them.
    guard();
    host.hidden = false;
    place();
    mark();
    input.select();
  }

  guard();
  window.__vandrelFind = {open};
})();
