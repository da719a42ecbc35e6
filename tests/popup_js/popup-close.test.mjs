// The pop-up's close-override script, run against stand-ins of a page's window and location.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

const script = readFileSync(new URL('../../assets/popup-close.js', import.meta.url), 'utf8');

// A page's globals as the script sees them: `window`, its `top` and its `location`.
function page({ href, top = true }) {
  const replaced = [];
  const nativeClose = () => replaced.push('native close');
  const window = { close: nativeClose };
  window.top = top ? window : {};
  const location = { href, replace: (url) => replaced.push(url) };
  new Function('window', 'location', script)(window, location);
  return { window, replaced, nativeClose };
}

test('in the top window on about:blank close() goes to the close marker instead', () => {
  const { window, replaced, nativeClose } = page({ href: 'about:blank' });
  assert.notEqual(window.close, nativeClose);
  window.close();
  assert.deepEqual(replaced, ['about:blank#vandrel-close-popup']);
});

test('every other document keeps its own close()', () => {
  const cases = [
    { href: 'about:blank', top: false },
    { href: 'about:blank#x', top: true },
    { href: 'about:srcdoc', top: true },
    { href: 'https://sign-in.example.test/', top: true },
  ];
  for (const c of cases) {
    const { window, replaced, nativeClose } = page(c);
    assert.equal(window.close, nativeClose, JSON.stringify(c));
    window.close();
    assert.deepEqual(replaced, ['native close'], JSON.stringify(c));
  }
});
