// The find box of an application window: window.__vandrelFind.open() shows a small search field
// over the page that selects the matches of the page's rendered text one at a time. Runs at the
// start of every page load in the main frame, before the page's own scripts.
(() => {
  'use strict';

  // Taken before the page's scripts run: a page that replaces it later cannot get the box's root.
  const attachShadow = Element.prototype.attachShadow;

  const HOST_STYLE = 'position:fixed;top:12px;right:16px;z-index:2147483647';
  const BOX_STYLE =
    ':host{color-scheme:light dark}' +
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

  let host = null;
  let input = null;
  let status = null;
  let index = -1;
  let query = '';
  // The range of the current match, as the latest step selected it.
  let current = null;
  let highlight = null;
  let markSheet = null;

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
    const root = attachShadow.call(box, {mode: 'closed'});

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
    root.append(style, form);

    // Enter in the field, with or without Shift, submits the form like "Next match".
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      search(false);
    });
    previous.addEventListener('click', () => search(true));
    close.addEventListener('click', hide);
    field.addEventListener('input', () => search(false));
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') hide();
    });

    document.body.append(box);
    host = box;
    input = field;
    status = shown;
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
    highlight.add(current);
  }

  function unmark() {
    if (highlight) highlight.clear();
  }

  function select(range) {
    const selection = document.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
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

  // Every occurrence of `value` in the rendered text nodes under the body, in document order and
  // left to right within a node, without overlaps.
  function matches(value) {
    const found = [];
    if (!document.body) return found;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!searched(node)) continue;
      const text = node.data.toLocaleLowerCase();
      for (let at = text.indexOf(value); at !== -1; at = text.indexOf(value, at + value.length)) {
        found.push({node, offset: at});
      }
    }
    return found;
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

    const {node, offset} = found[index];
    const range = document.createRange();
    // Lower-casing may lengthen a text (the dotted capital I): the range stays inside its node.
    range.setStart(node, Math.min(node.length, offset));
    range.setEnd(node, Math.min(node.length, offset + value.length));
    select(range);
    current = range;
    mark();
    node.parentElement.scrollIntoView({block: 'center'});
    status.textContent = `${index + 1} of ${count}`;

    input.focus({preventScroll: true});
    input.setSelectionRange(caret, caret);
  }

  function open() {
    if (!host) build();
    // A page that replaced its body took the box with it.
    else if (!host.isConnected) document.body.append(host);
    host.hidden = false;
    mark();
    input.focus();
    input.select();
  }

  window.__vandrelFind = {open};
})();
