(function installDiagnostics(config) {
  'use strict';

  // The host under which page IPC requests would travel as HTTP. Page IPC here is no HTTP
  // request, and no http or https URL has an empty host, so no request is left out for it.
  const IPC_ENDPOINT_HOST = '';
  const IPC_GLOBAL = '__VANDREL_IPC__';
  const UNAVAILABLE =
    'Vandrel local diagnostics are unavailable. Check ~/.vandrel/logs permissions.';
  const UNSERIALIZABLE = '[unserializable diagnostic]';
  const RATE_WINDOW_MS = 1000;
  const MAX_SENT_PER_WINDOW = 60;
  const MAX_IN_FLIGHT = 8;
  const MESSAGE_CHARS = 8192;
  const MESSAGE_ENTRIES = 64;
  const MAX_ARGUMENTS = 12;
  const STRING_CHARS = 4096;
  const PRIMITIVE_CHARS = 256;
  const MAX_DEPTH = 3;
  const MAX_KEYS = 24;
  const KEY_CHARS = 128;

  if (window !== window.top) return;
  const pageOrigin = location.protocol + '//' + location.host;
  if (!config || !Array.isArray(config.origins) || !config.origins.includes(pageOrigin)) return;
  const ipc = window[IPC_GLOBAL];
  if (!ipc || !ipc.invoke) return;
  const invoke = ipc.invoke;

  // Every built-in the installer uses, taken now, before the page's own scripts could replace
  // them, and called through a `call` taken now too: a page that replaces a prototype's method,
  // getter or `toJSON` changes nothing in what the installer reports.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const apply = uncurry(Function.prototype.apply);
  const functionText = uncurry(Function.prototype.toString);
  const charCodeAt = uncurry(String.prototype.charCodeAt);
  const stringSlice = uncurry(String.prototype.slice);
  const regExpTest = uncurry(RegExp.prototype.test);
  const regExpExec = RegExp.prototype.exec;
  const setHas = uncurry(Set.prototype.has);
  const setAdd = uncurry(Set.prototype.add);
  const hasOwn = uncurry(Object.prototype.hasOwnProperty);
  const isPrototypeOf = uncurry(Object.prototype.isPrototypeOf);
  const then = uncurry(Promise.prototype.then);
  const resolved = Promise.resolve.bind(Promise);
  const warn = console.warn.bind(console);
  const stringify = JSON.stringify;
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  const getPrototypeOf = Object.getPrototypeOf;
  const objectKeys = Object.keys;
  const now = Date.now;
  const toText = String;
  const SetOf = Set;
  const URLOf = URL;
  const errorPrototype = Error.prototype;
  const urlPrototype = URL.prototype;
  const timing = performance;
  const entriesByType = uncurry(timing.getEntriesByType);

  // A reader of `object[name]` through the getter that stands now on the object or its
  // prototypes; a plain read where there is none.
  function reader(object, name) {
    for (let holder = object; holder !== null; holder = getPrototypeOf(holder)) {
      const descriptor = getOwnPropertyDescriptor(holder, name);
      if (descriptor === undefined) continue;
      if (descriptor.get === undefined) break;
      const getter = uncurry(descriptor.get);
      return (target = object) => getter(target);
    }
    return (target = object) => target[name];
  }
  const isOnline = reader(navigator, 'onLine');
  const visibilityState = reader(document, 'visibilityState');
  const urlHref = reader(urlPrototype, 'href');
  const urlProtocol = reader(urlPrototype, 'protocol');
  const urlHostname = reader(urlPrototype, 'hostname');
  const urlOrigin = reader(urlPrototype, 'origin');
  const urlPathname = reader(urlPrototype, 'pathname');
  const navigationTiming =
    typeof PerformanceNavigationTiming === 'function' ? PerformanceNavigationTiming.prototype : null;
  const entryType = navigationTiming ? reader(navigationTiming, 'type') : (entry) => entry.type;

  const sensitive =
    /pass(word)?|secret|token|api[_-]?key|authorization|cookie|credential|private[_-]?key|^(body|content|prompt|messages)$/i;
  // The pattern's own exec: `test` looks it up on the pattern, which a page cannot reach.
  defineProperty(sensitive, 'exec', { value: regExpExec });

  const pageId = crypto.randomUUID();
  // The engine makes the page's navigation timing entry only after the document has begun: the
  // first records wait for it, so that every record of the page carries the one type.
  let navigationType = null;
  const waiting = create(null);
  let firstWaiting = 0;
  let nextWaiting = 0;

  let inFlight = 0;
  let sent = 0;
  let intervalStarted = now();
  let dropped = 0;
  let warned = false;

  function unavailable() {
    if (warned) return;
    warned = true;
    warn(UNAVAILABLE);
  }

  function replied() {
    inFlight -= 1;
  }

  function failed() {
    inFlight -= 1;
    unavailable();
  }

  // A record with no prototype, so that no `toJSON` of the page's takes part in writing it.
  function record(event, text, persisted) {
    const written = create(null);
    written.event = event;
    written.message = text;
    written.pageId = pageId;
    written.navigationType = null;
    written.online = isOnline();
    written.visibilityState = visibilityState();
    written.persisted = persisted;
    return written;
  }

  function deliver(written) {
    written.navigationType = navigationType;
    const args = create(null);
    args.record = written;
    let reply;
    try {
      reply = invoke('record_diagnostic', args);
    } catch (error) {
      failed();
      return;
    }
    try {
      then(reply, replied, failed);
    } catch (error) {
      // Not a promise: a reply that came at once.
      replied();
    }
  }

  // Fixes the navigation type once its entry exists (or, with `last`, as "unknown" when it never
  // came) and sends what waited for it.
  function settleNavigation(last) {
    if (navigationType === null) {
      let type = '';
      try {
        const entries = entriesByType(timing, 'navigation');
        if (entries.length > 0) type = entryType(entries[0]);
      } catch (error) {
        // No entry to read: as if there were none yet.
      }
      if (type) navigationType = toText(type);
      else if (last) navigationType = 'unknown';
      else return;
    }
    while (firstWaiting < nextWaiting) {
      const written = waiting[firstWaiting];
      delete waiting[firstWaiting];
      firstWaiting += 1;
      deliver(written);
    }
  }

  function send(event, text, persisted) {
    inFlight += 1;
    sent += 1;
    const written = record(event, text, persisted);
    if (navigationType !== null) {
      deliver(written);
      return;
    }
    waiting[nextWaiting] = written;
    nextWaiting += 1;
    quietly(() => settleNavigation(false));
  }

  // The first `limit` UTF-16 units of `text`, one fewer where the cut would split a pair.
  function cut(text, limit) {
    if (text.length <= limit) return text;
    const last = charCodeAt(text, limit - 1);
    return stringSlice(text, 0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
  }

  // `text` with each lone surrogate turned into U+FFFD, which the shell can store.
  function wellFormed(text) {
    let result = '';
    let start = 0;
    for (let i = 0; i < text.length; i++) {
      const unit = charCodeAt(text, i);
      if (unit < 0xd800 || unit > 0xdfff) continue;
      if (unit <= 0xdbff && i + 1 < text.length) {
        const next = charCodeAt(text, i + 1);
        if (next >= 0xdc00 && next <= 0xdfff) {
          i += 1;
          continue;
        }
      }
      result += stringSlice(text, start, i) + '\ufffd';
      start = i + 1;
    }
    return start === 0 ? text : result + stringSlice(text, start);
  }

  function normalize(value, budget, depth, seen) {
    if (budget.chars <= 0) return '[truncated]';
    const entries = budget.entries;
    budget.entries -= 1;
    if (entries <= 0) return '[truncated]';
    if (typeof value === 'string') {
      const kept = cut(value, budget.chars < STRING_CHARS ? budget.chars : STRING_CHARS);
      budget.chars -= kept.length;
      return wellFormed(kept);
    }
    if (value === null || typeof value === 'boolean' || typeof value === 'number') return value;
    if (typeof value !== 'object') {
      const text = typeof value === 'function' ? functionText(value) : toText(value);
      return wellFormed(cut(text, PRIMITIVE_CHARS));
    }
    if (setHas(seen, value)) return '[circular]';
    if (depth >= MAX_DEPTH) return '[depth limit]';
    setAdd(seen, value);
    const result = create(null);
    if (isPrototypeOf(errorPrototype, value)) {
      result.name = normalize(value.name, budget, 0, new SetOf());
      result.message = normalize(value.message, budget, 0, new SetOf());
      result.stack = normalize(value.stack, budget, 0, new SetOf());
      return result;
    }
    const keys = objectKeys(value);
    for (let i = 0; i < keys.length && i < MAX_KEYS; i++) {
      if (budget.chars <= 0 || budget.entries <= 0) {
        result.__truncated = true;
        break;
      }
      const key = keys[i];
      const kept = cut(key, KEY_CHARS);
      budget.chars -= kept.length;
      let item;
      if (key.length > KEY_CHARS || regExpTest(sensitive, key)) {
        item = '[redacted]';
      } else {
        // Getters never run: only a value the property holds is read.
        const descriptor = getOwnPropertyDescriptor(value, key);
        item =
          descriptor !== undefined && hasOwn(descriptor, 'value')
            ? normalize(descriptor.value, budget, depth + 1, seen)
            : '[accessor]';
      }
      // No prototype to meet: a key "__proto__" stays a key, and no setter runs.
      result[wellFormed(kept)] = item;
    }
    return result;
  }

  function message(args) {
    try {
      const budget = { chars: MESSAGE_CHARS, entries: MESSAGE_ENTRIES };
      let text = '';
      for (let i = 0; i < args.length && i < MAX_ARGUMENTS; i++) {
        const safe = normalize(args[i], budget, 0, new SetOf());
        text += (i > 0 ? ' ' : '') + (typeof safe === 'string' ? safe : stringify(safe));
      }
      return cut(text, MESSAGE_CHARS);
    } catch (error) {
      return UNSERIALIZABLE;
    }
  }

  function report(kind, args = [], persisted = false) {
    const time = now();
    if (time - intervalStarted >= RATE_WINDOW_MS) {
      intervalStarted = time;
      sent = 0;
    }
    if (inFlight >= MAX_IN_FLIGHT || sent >= MAX_SENT_PER_WINDOW) {
      dropped += 1;
      return;
    }
    if (dropped > 0 && inFlight < MAX_IN_FLIGHT - 1) {
      send('log_records_dropped', '' + dropped, false);
      dropped = 0;
    }
    send(kind, message(args), persisted);
  }

  function quietly(body) {
    try {
      body();
    } catch (error) {
      // Reporting never disturbs the page.
    }
  }

  function watchedUrl(input) {
    let text;
    if (typeof input === 'string') text = input;
    else if (isPrototypeOf(urlPrototype, input)) text = urlHref(input);
    else if (input && typeof input.url === 'string') text = input.url;
    else return null;
    let url;
    try {
      url = new URLOf(text, location.href);
    } catch (error) {
      return null;
    }
    const protocol = urlProtocol(url);
    if (protocol !== 'http:' && protocol !== 'https:') return null;
    if (urlHostname(url) === IPC_ENDPOINT_HOST) return null;
    return urlOrigin(url) + urlPathname(url);
  }

  const originalError = console.error;
  console.error = function error(...args) {
    quietly(() => report('console_error', args));
    return apply(originalError, this, args);
  };
  const originalWarn = console.warn;
  console.warn = function warning(...args) {
    quietly(() => report('console_warn', args));
    return apply(originalWarn, this, args);
  };

  if (typeof window.fetch === 'function') {
    const originalFetch = window.fetch;
    window.fetch = function fetch(...args) {
      const request = apply(originalFetch, this, args);
      return then(
        resolved(request),
        (response) => {
          quietly(() => {
            if (!(response && response.status >= 400)) return;
            const url = watchedUrl(args[0]);
            if (url !== null) report('http_failure', [response.status, url]);
          });
          return response;
        },
        (failure) => {
          quietly(() => {
            if (failure && failure.name === 'AbortError') return;
            const url = watchedUrl(args[0]);
            if (url !== null) report('network_failure', [url, failure]);
          });
          throw failure;
        },
      );
    };
  }

  window.addEventListener(
    'error',
    (event) =>
      quietly(() => {
        if (event.message || event.error) {
          report('uncaught_error', [event.error ? event.error : event.message]);
          return;
        }
        const target = event.target;
        if (target && target.tagName) {
          report('resource_load_failed', [target.tagName, target.src || target.href || '']);
        }
      }),
    true,
  );
  window.addEventListener('unhandledrejection', (event) =>
    quietly(() => report('unhandled_rejection', [event.reason])),
  );
  // By the page's first showing its navigation entry exists; by its hiding none comes any more.
  window.addEventListener('pagehide', (event) =>
    quietly(() => {
      report('page_hidden', [], event.persisted === true);
      settleNavigation(true);
    }),
  );
  window.addEventListener('pageshow', (event) =>
    quietly(() => {
      report('page_shown', [], event.persisted === true);
      settleNavigation(true);
    }),
  );
  window.addEventListener('online', () => quietly(() => report('network_online')));
  window.addEventListener('offline', () => quietly(() => report('network_offline')));
  window.addEventListener('visibilitychange', () => quietly(() => report('visibility_changed')));
  if (typeof PerformanceObserver === 'function') {
    quietly(() =>
      new PerformanceObserver(() => quietly(() => settleNavigation(false))).observe({
        type: 'navigation',
        buffered: true,
      }),
    );
  }

  report('page_started');
}
)(