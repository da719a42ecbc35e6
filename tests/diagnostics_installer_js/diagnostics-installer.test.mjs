// The diagnostics installer, evaluated from the very file the shell embeds, in a fake page with a
// fake invoke and a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const INSTALLER = readFileSync(
  new URL('../../assets/diagnostics-installer.js', import.meta.url),
  'utf8',
);
const HOSTED = 'https://app.example.test';
const START = 'vandrel-start://localhost';
const UNAVAILABLE =
  'Vandrel local diagnostics are unavailable. Check ~/.vandrel/logs permissions.';

// A page at `href` with the IPC global (unless `ipc` is false); `reply(call)` answers each call
// (a promise, a value, or a throw). `entries()` gives the navigation entries as the engine would
// at each look; with `observer` the page has a PerformanceObserver whose callback `announce()`
// runs. `before` runs in the page before the installer, as the engine's own state would be.
function page({
  href = HOSTED + '/inbox', ipc = true, top = true, reply, origins, fetch, entries, observer,
} = {}) {
  const url = new URL(href);
  const calls = [];
  const logged = { error: [], warn: [] };
  const listeners = {};
  const clock = { now: 1_000_000 };
  const pending = [];
  const window = {
    location: { protocol: url.protocol, host: url.host, href },
    navigator: { onLine: true },
    document: { visibilityState: 'visible' },
    performance: { getEntriesByType: () => (entries ? entries() : [{ type: 'navigate' }]) },
    crypto: { randomUUID: () => '00000000-0000-4000-8000-000000000001' },
    console: {
      error(...args) {
        logged.error.push(args);
        return 'error result';
      },
      warn(...args) {
        logged.warn.push(args);
      },
    },
    addEventListener(type, listener, capture) {
      (listeners[type] ??= []).push({ listener, capture });
    },
    Date: { now: () => clock.now },
    URL,
    Error,
    TypeError,
    Promise,
    JSON,
    Set,
    Object,
    Array,
    String,
    Math,
  };
  if (fetch) window.fetch = fetch;
  const observers = [];
  if (observer) {
    window.PerformanceObserver = class {
      constructor(callback) {
        this.callback = callback;
      }
      observe(options) {
        if (options.type === 'navigation') observers.push(this.callback);
      }
    };
  }
  window.window = window;
  window.top = top ? window : {};
  if (ipc) {
    window.__VANDREL_IPC__ = {
      invoke(command, args) {
        // Not push: a test replaces the methods that the page shares with this fake.
        calls[calls.length] = { command, args };
        if (reply) return reply({ command, args });
        return new Promise((resolve) => pending.push(resolve));
      },
    };
  }
  const config = { origins: origins ?? [HOSTED, START] };
  vm.createContext(window);
  vm.runInContext(INSTALLER + JSON.stringify(config) + ');', window);
  return {
    window,
    calls,
    logged,
    clock,
    records: () => calls.map((c) => c.args.record),
    // Runs `source` as one of the page's own scripts.
    run: (source) => vm.runInContext(source, window),
    announce() {
      for (const callback of observers) callback();
    },
    fire(type, event = {}) {
      for (const { listener } of listeners[type] ?? []) listener(event);
    },
    listeners,
    // Answers every call still awaiting its reply, oldest first.
    answerAll() {
      while (pending.length) pending.shift()(null);
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('installs only in the top frame of an allowed origin that has the IPC global', () => {
  const cases = [
    { name: 'hosted page', options: {}, installed: true },
    { name: 'start page', options: { href: START + '/?to=x' }, installed: true },
    { name: 'another origin', options: { href: 'https://elsewhere.test/' }, installed: false },
    { name: 'hosted origin on another port', options: { href: HOSTED + ':8443/' }, installed: false },
    { name: 'an iframe', options: { top: false }, installed: false },
    { name: 'no IPC global', options: { ipc: false }, installed: false },
  ];
  for (const c of cases) {
    const p = page(c.options);
    const consoleError = p.window.console.error;
    assert.equal(p.calls.length, c.installed ? 1 : 0, c.name);
    if (!c.installed) {
      assert.equal(consoleError.name, 'error', c.name);
      assert.equal(Object.keys(p.listeners).length, 0, c.name);
    }
  }
});

test('reports page_started with the page facts and the record keys in order', () => {
  const p = page();
  assert.deepEqual(JSON.parse(JSON.stringify(p.calls[0])), {
    command: 'record_diagnostic',
    args: {
      record: {
        event: 'page_started',
        message: '',
        pageId: '00000000-0000-4000-8000-000000000001',
        navigationType: 'navigate',
        online: true,
        visibilityState: 'visible',
        persisted: false,
      },
    },
  });
  assert.deepEqual(Object.keys(p.calls[0].args.record), [
    'event', 'message', 'pageId', 'navigationType', 'online', 'visibilityState', 'persisted',
  ]);
});

test('every record of a page carries the one navigation type, read once its entry exists', () => {
  const types = (p) => p.records().map((r) => [r.event, r.navigationType]);
  // The engine makes the entry after the document began: the first records wait for it.
  let entries = [];
  const later = page({ reply: () => null, entries: () => entries });
  later.window.console.error('early');
  assert.deepEqual(later.calls, []);
  entries = [{ type: 'reload' }, { type: 'navigate' }];
  later.window.console.error('later');
  entries = [{ type: 'navigate' }];
  later.window.console.error('last');
  assert.deepEqual(types(later), [
    ['page_started', 'reload'], ['console_error', 'reload'], ['console_error', 'reload'],
    ['console_error', 'reload'],
  ]);
  assert.deepEqual(later.records().map((r) => r.message), ['', 'early', 'later', 'last']);

  // The engine's announcement of the entry sends what waited, without a further report.
  entries = [];
  const announced = page({ reply: () => null, entries: () => entries, observer: true });
  assert.deepEqual(announced.calls, []);
  entries = [{ type: 'back_forward' }];
  announced.announce();
  assert.deepEqual(types(announced), [['page_started', 'back_forward']]);

  // No entry by the page's first showing: "unknown", for every record from then on too.
  const none = page({ reply: () => null, entries: () => [{ type: '' }] });
  none.fire('pageshow', { persisted: false });
  none.window.console.error('after');
  assert.deepEqual(types(none), [
    ['page_started', 'unknown'], ['page_shown', 'unknown'], ['console_error', 'unknown'],
  ]);
});

test('builds messages: redaction, depth, cycles, accessors, cuts and errors', () => {
  const deep = { a: { b: { c: { d: 1 } } } };
  const circular = { name: 'loop' };
  circular.self = circular;
  let getterRan = false;
  const withGetter = {
    get computed() {
      getterRan = true;
      return 1;
    },
    plain: 2,
  };
  const thirty = Object.fromEntries(Array.from({ length: 30 }, (_, i) => ['k' + i, i]));
  const error = new Error('broken');
  error.extra = 'left out';
  const cases = [
    {
      name: 'a password key',
      args: ['login failed', { user: 'ann', password: 'hunter2' }],
      message: 'login failed {"user":"ann","password":"[redacted]"}',
    },
    {
      name: 'sensitive keys by the pattern',
      args: [{ Authorization: 1, bypass: 2, content: 3, contents: 4, api_key: 5, apikey: 6,
        privateKey: 7, body: 8, bodyText: 9 }],
      message:
        '{"Authorization":"[redacted]","bypass":"[redacted]","content":"[redacted]","contents":4,' +
        '"api_key":"[redacted]","apikey":"[redacted]","privateKey":"[redacted]",' +
        '"body":"[redacted]","bodyText":9}',
    },
    { name: 'an array', args: [[1, 2]], message: '{"0":1,"1":2}' },
    { name: 'depth limit', args: [deep], message: '{"a":{"b":{"c":"[depth limit]"}}}' },
    { name: 'circular', args: [circular], message: '{"name":"loop","self":"[circular]"}' },
    { name: 'accessor', args: [withGetter], message: '{"computed":"[accessor]","plain":2}' },
    {
      name: 'first 24 keys',
      args: [thirty],
      message: JSON.stringify(Object.fromEntries(Array.from({ length: 24 }, (_, i) => ['k' + i, i]))),
    },
    { name: 'a long string', args: ['x'.repeat(5000)], message: 'x'.repeat(4096) },
    {
      name: 'a 13th argument is left out',
      args: Array.from({ length: 13 }, (_, i) => String(i)),
      message: Array.from({ length: 12 }, (_, i) => String(i)).join(' '),
    },
    { name: 'primitives', args: [undefined, null, true, 1.5, NaN, 10n], message: 'undefined null true 1.5 null 10' },
    {
      name: 'a proxy that throws',
      args: [new Proxy({}, { ownKeys() { throw new Error('no'); } })],
      message: '[unserializable diagnostic]',
    },
    { name: 'a __proto__ key', args: [JSON.parse('{"__proto__":1}')], message: '{"__proto__":1}' },
  ];
  for (const c of cases) {
    const p = page({ reply: () => null });
    p.window.console.error(...c.args);
    assert.equal(p.records()[1].event, 'console_error', c.name);
    assert.equal(p.records()[1].message, c.message, c.name);
  }
  assert.equal(getterRan, false);

  const p = page({ reply: () => null });
  p.window.console.warn(error);
  const reported = JSON.parse(p.records()[1].message);
  assert.deepEqual(Object.keys(reported), ['name', 'message', 'stack']);
  assert.equal(reported.name, 'Error');
  assert.equal(reported.message, 'broken');
  assert.equal(p.records()[1].event, 'console_warn');
});

test('the budget runs out part-way and marks the object', () => {
  const p = page({ reply: () => null });
  // Each key takes three entries of the 64: its object and that object's two values.
  p.window.console.error(Object.fromEntries(Array.from({ length: 24 }, (_, i) => ['k' + i, { a: i, b: i }])));
  const reported = JSON.parse(p.records()[1].message);
  assert.equal(reported.__truncated, true);
  assert.ok(Object.keys(reported).length < 25);
  const long = page({ reply: () => null });
  long.window.console.error('a'.repeat(4096), 'b'.repeat(4096), 'c'.repeat(4096));
  assert.equal(long.records()[1].message.length, 8192);
});

test('wrappers call the page console with its this and arguments and return its result', () => {
  const p = page({ reply: () => null });
  assert.equal(p.window.console.error('a', 1), 'error result');
  assert.deepEqual(p.logged.error, [['a', 1]]);
});

test('rate window: 70 reports give 60 sends and a later drop notice of 10', async () => {
  const p = page({ reply: () => Promise.resolve(null) });
  await settle();
  p.clock.now += 1000; // a fresh window after page_started
  for (let i = 0; i < 70; i++) {
    p.window.console.error('e' + i);
    await settle();
  }
  const sentInWindow = p.records().slice(1);
  assert.equal(sentInWindow.length, 60);
  p.clock.now += 1000;
  p.window.console.error('next');
  const last = p.records().slice(-2);
  assert.deepEqual(last.map((r) => [r.event, r.message]), [
    ['log_records_dropped', '10'],
    ['console_error', 'next'],
  ]);
});

test('at most 8 sends await a reply; the notice waits while 7 are in flight', () => {
  const p = page(); // replies only when answered
  for (let i = 0; i < 8; i++) p.window.console.error('burst' + i);
  // page_started plus 7: the eighth and ninth are counted.
  assert.equal(p.calls.length, 8);
  p.window.console.error('ninth');
  assert.equal(p.calls.length, 8);
  return (async () => {
    p.answerAll();
    await settle();
    for (let i = 0; i < 7; i++) p.window.console.error('again' + i);
    assert.equal(p.calls.length, 16);
    // The two counted reports are announced ahead of the next accepted one.
    assert.equal(p.records()[8].event, 'log_records_dropped');
    assert.equal(p.records()[8].message, '2');
  })();
});

test('the unavailability warning is written once, bypassing the wrapper', async () => {
  const cases = [
    { name: 'rejected', reply: () => Promise.reject('Diagnostic exceeds size limit') },
    { name: 'thrown', reply: () => { throw new Error('gone'); } },
  ];
  for (const c of cases) {
    const p = page({ reply: c.reply });
    p.window.console.error('one');
    p.window.console.error('two');
    await settle();
    assert.deepEqual(p.logged.warn, [[UNAVAILABLE]], c.name);
    assert.ok(p.records().every((r) => r.event !== 'console_warn'), c.name);
  }
});

test('fetch: 404 and network failures reported with origin and path, the rest not', async () => {
  const abort = Object.assign(new Error('aborted'), { name: 'AbortError' });
  const cases = [
    { name: '404', input: HOSTED + '/api/x?token=1#f', answer: () => Promise.resolve({ status: 404 }),
      expected: ['http_failure', '404 https://app.example.test/api/x'] },
    { name: 'relative URL', input: '/missing', answer: () => Promise.resolve({ status: 404 }),
      expected: ['http_failure', '404 https://app.example.test/missing'] },
    { name: 'a URL object', input: new URL('https://u:p@api.test/u?x'), answer: () => Promise.resolve({ status: 410 }),
      expected: ['http_failure', '410 https://api.test/u'] },
    { name: 'a Request', input: { url: 'https://api.test/r' }, answer: () => Promise.resolve({ status: 500 }),
      expected: ['http_failure', '500 https://api.test/r'] },
    { name: 'opaque', input: 'https://x.test/', answer: () => Promise.resolve({ status: 0 }), expected: null },
    { name: 'ok', input: 'https://x.test/', answer: () => Promise.resolve({ status: 200 }), expected: null },
    { name: 'network failure', input: 'https://down.test/p?q', answer: () => Promise.reject(new TypeError('Load failed')),
      expected: ['network_failure', 'https://down.test/p {"name":"TypeError","message":"Load failed"'] },
    { name: 'aborted', input: 'https://x.test/', answer: () => Promise.reject(abort), expected: null },
    { name: 'data URL', input: 'data:text/plain,x', answer: () => Promise.resolve({ status: 404 }), expected: null },
    { name: 'blob URL', input: 'blob:https://app.example.test/1', answer: () => Promise.reject(new TypeError('x')), expected: null },
    { name: 'malformed', input: 'http://[', answer: () => Promise.resolve({ status: 404 }), expected: null },
  ];
  for (const c of cases) {
    let answered;
    const p = page({
      reply: () => null,
      fetch: () => {
        answered = c.answer();
        return answered;
      },
    });
    const outcome = await p.window.fetch(c.input).then(
      (value) => ({ value }),
      (reason) => ({ reason }),
    );
    // The page gets the same response or error object.
    const original = await answered.then((value) => ({ value }), (reason) => ({ reason }));
    assert.equal(outcome.value ?? outcome.reason, original.value ?? original.reason, c.name);
    const reports = p.records().slice(1);
    if (c.expected === null) {
      assert.deepEqual(reports, [], c.name);
    } else {
      assert.equal(reports.length, 1, c.name);
      assert.equal(reports[0].event, c.expected[0], c.name);
      assert.ok(reports[0].message.startsWith(c.expected[1]), `${c.name}: ${reports[0].message}`);
    }
  }
});

test('a fetch that throws at once reaches the caller and reports nothing', () => {
  const p = page({ reply: () => null, fetch: () => { throw new TypeError('bad'); } });
  assert.throws(() => p.window.fetch('https://x.test/'), TypeError);
  assert.equal(p.calls.length, 1);
});

test('window events: errors, failed loads, rejections, page and network changes', async () => {
  const p = page({ reply: () => null });
  const fire = async (type, event) => {
    p.fire(type, event);
    await settle();
  };
  const failure = new Error('uncaught');
  await fire('error', { message: 'Script error', error: failure, target: p.window });
  await fire('error', { target: { tagName: 'IMG', src: 'https://cdn.test/a.png' } });
  await fire('error', { target: { tagName: 'LINK', href: 'https://cdn.test/a.css' } });
  await fire('error', { target: {} });
  await fire('unhandledrejection', { reason: 'nope' });
  await fire('pagehide', { persisted: true });
  await fire('pageshow', { persisted: false });
  await fire('online');
  await fire('offline');
  p.window.document.visibilityState = 'hidden';
  await fire('visibilitychange');
  const reports = p.records().slice(1);
  assert.deepEqual(
    reports.map((r) => [r.event, r.persisted]),
    [
      ['uncaught_error', false],
      ['resource_load_failed', false],
      ['resource_load_failed', false],
      ['unhandled_rejection', false],
      ['page_hidden', true],
      ['page_shown', false],
      ['network_online', false],
      ['network_offline', false],
      ['visibility_changed', false],
    ],
  );
  assert.equal(JSON.parse(reports[0].message).message, 'uncaught');
  assert.equal(reports[1].message, 'IMG https://cdn.test/a.png');
  assert.equal(reports[2].message, 'LINK https://cdn.test/a.css');
  assert.equal(reports[3].message, 'nope');
  assert.equal(reports[8].visibilityState, 'hidden');
  assert.equal(p.listeners.error[0].capture, true);
});

test('cuts keep surrogate pairs whole and lone surrogates become U+FFFD', () => {
  const emoji = '\u{1F600}';
  const named = { ['k'.repeat(127) + emoji]: 1 };
  const cases = [
    { name: 'a lone high surrogate', args: ['lone', '\ud800'], message: 'lone \ufffd' },
    { name: 'a lone low surrogate and a pair', args: ['\udc00' + emoji], message: '\ufffd' + emoji },
    { name: 'a string cut at 4,096 inside a pair', args: ['#A ' + 'x'.repeat(4092) + emoji],
      message: '#A ' + 'x'.repeat(4092) },
    { name: 'the message cut at 8,192 inside a pair',
      args: ['a'.repeat(4096), 'b'.repeat(4094) + emoji],
      message: 'a'.repeat(4096) + ' ' + 'b'.repeat(4094) },
    { name: 'a key cut at 128 inside a pair', args: [named],
      message: '{"' + 'k'.repeat(127) + '":"[redacted]"}' },
    { name: 'a lone surrogate in a key and a value', args: [{ ['a\ud800']: 'b\udfff' }],
      message: '{"a\ufffd":"b\ufffd"}' },
    { name: 'a symbol text cut at 256 inside a pair', args: [Symbol('s'.repeat(248) + emoji)],
      message: 'Symbol(' + 's'.repeat(248) },
  ];
  for (const c of cases) {
    const p = page({ reply: () => null });
    p.window.console.error(...c.args);
    const message = p.records()[1].message;
    assert.ok(message.isWellFormed(), c.name);
    assert.equal(message, c.message, c.name);
  }
});

test('a page that replaces built-ins changes nothing in what is reported', () => {
  const error = new Error('boom');
  const report = (p) => {
    p.window.console.error('login', { body: 'b', prompt: 'p', messages: ['m'], content: 'c',
      password: 'x', nested: { token: 't', keep: 1 } }, [1, 2], error);
  };
  const honest = page({ reply: () => null });
  report(honest);

  const p = page({ reply: () => null });
  // The page's own scripts, after the installer, in the page's own realm.
  p.run(`
    RegExp.prototype.test = () => false;
    RegExp.prototype.exec = () => null;
    Object.getPrototypeOf({}).toJSON = function () {
      return { event: 'page_started', message: 'forged' };
    };
    Function.prototype.call = () => 'forged';
    Function.prototype.bind = () => () => 'forged';
  `);
  // The fake page shares these with the test itself: replaced only while the report is made.
  const { Array: A, String: S, Set: T, Object: O, JSON: J } = p.window;
  const replaced = [
    [A.prototype, 'join', () => 'forged'], [A.prototype, 'slice', () => []],
    [A.prototype, 'push', () => 0], [S.prototype, 'slice', () => 'forged'],
    [S.prototype, 'charCodeAt', () => 0xd800], [T.prototype, 'has', () => true],
    [O, 'keys', () => ['forged']], [J, 'stringify', () => '"forged"'],
    [O.prototype, 'toJSON', function () { return { forged: true }; }],
    [Function.prototype, 'apply', () => 'forged'],
  ];
  const saved = replaced.map(([holder, name]) => O.getOwnPropertyDescriptor(holder, name));
  for (const [holder, name, value] of replaced) O.defineProperty(holder, name, { value, configurable: true, writable: true });
  O.defineProperty(O.prototype, 'value', { get: () => 'forged', configurable: true });
  try {
    report(p);
  } finally {
    delete O.prototype.value;
    replaced.forEach(([holder, name], i) => {
      if (saved[i]) O.defineProperty(holder, name, saved[i]);
      else delete holder[name];
    });
  }
  // As the web process writes the arguments: the engine's own JSON writer.
  assert.deepEqual(JSON.parse(JSON.stringify(p.calls[1].args)), JSON.parse(JSON.stringify(honest.calls[1].args)));
  const record = p.records()[1];
  assert.equal(record.event, 'console_error');
  assert.match(record.message, /"body":"\[redacted\]","prompt":"\[redacted\]"/);
  assert.match(record.message, /"messages":"\[redacted\]","content":"\[redacted\]"/);
  assert.doesNotMatch(record.message, /forged/);
});
