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

  // Taken now, before the page's own scripts could replace them.
  const warn = console.warn.bind(console);
  const stringify = JSON.stringify;
  const resolved = Promise.resolve.bind(Promise);
  const then = Promise.prototype.then;
  const defineProperty = Object.defineProperty;
  const getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
  const objectKeys = Object.keys;

  const pageId = crypto.randomUUID();
  // This engine makes the page's navigation timing entry only after the document has begun, so
  // while there is none yet, each report looks again.
  let navigationType = 'unknown';
  let navigationKnown = false;
  function readNavigationType() {
    if (navigationKnown) return;
    const navigation = performance.getEntriesByType('navigation')[0];
    if (navigation && navigation.type) {
      navigationType = navigation.type;
      navigationKnown = true;
    }
  }
  readNavigationType();

  let inFlight = 0;
  let sent = 0;
  let intervalStarted = Date.now();
  let dropped = 0;
  let warned = false;
  const sensitive =
    /pass(word)?|secret|token|api[_-]?key|authorization|cookie|credential|private[_-]?key|^(body|content|prompt|messages)$/i;

  function unavailable() {
    if (warned) return;
    warned = true;
    warn(UNAVAILABLE);
  }

  function send(event, text, persisted) {
    inFlight += 1;
    sent += 1;
    quietly(readNavigationType);
    const record = {
      event,
      message: text,
      pageId,
      navigationType,
      online: navigator.onLine,
      visibilityState: document.visibilityState,
      persisted,
    };
    let reply;
    try {
      reply = invoke('record_diagnostic', { record });
    } catch (error) {
      inFlight -= 1;
      unavailable();
      return;
    }
    then.call(
      resolved(reply),
      () => {
        inFlight -= 1;
      },
      () => {
        inFlight -= 1;
        unavailable();
      },
    );
  }

  function normalize(value, budget, depth, seen) {
    if (budget.chars <= 0) return '[truncated]';
    const entries = budget.entries;
    budget.entries -= 1;
    if (entries <= 0) return '[truncated]';
    if (typeof value === 'string') {
      const kept = value.slice(0, Math.min(STRING_CHARS, budget.chars));
      budget.chars -= kept.length;
      return kept;
    }
    if (value === null || typeof value === 'boolean' || typeof value === 'number') return value;
    if (typeof value !== 'object') return String(value).slice(0, PRIMITIVE_CHARS);
    if (seen.has(value)) return '[circular]';
    if (depth >= MAX_DEPTH) return '[depth limit]';
    seen.add(value);
    if (value instanceof Error) {
      return {
        name: normalize(value.name, budget, 0, new Set()),
        message: normalize(value.message, budget, 0, new Set()),
        stack: normalize(value.stack, budget, 0, new Set()),
      };
    }
    const result = {};
    for (const key of objectKeys(value).slice(0, MAX_KEYS)) {
      if (budget.chars <= 0 || budget.entries <= 0) {
        result.__truncated = true;
        break;
      }
      const cut = key.slice(0, KEY_CHARS);
      budget.chars -= cut.length;
      let item;
      if (key.length > KEY_CHARS || sensitive.test(key)) {
        item = '[redacted]';
      } else {
        // Getters never run: only a value the property holds is read.
        const descriptor = getOwnPropertyDescriptor(value, key);
        item =
          descriptor && 'value' in descriptor
            ? normalize(descriptor.value, budget, depth + 1, seen)
            : '[accessor]';
      }
      // Defined, not assigned: a key "__proto__" stays a key.
      defineProperty(result, cut, { value: item, enumerable: true, writable: true, configurable: true });
    }
    return result;
  }

  function message(args) {
    try {
      const budget = { chars: MESSAGE_CHARS, entries: MESSAGE_ENTRIES };
      const pieces = [];
      for (const arg of Array.prototype.slice.call(args, 0, MAX_ARGUMENTS)) {
        const safe = normalize(arg, budget, 0, new Set());
        pieces.push(typeof safe === 'string' ? safe : stringify(safe));
      }
      return pieces.join(' ').slice(0, MESSAGE_CHARS);
    } catch (error) {
      return UNSERIALIZABLE;
    }
  }

  function report(kind, args = [], persisted = false) {
    const now = Date.now();
    if (now - intervalStarted >= RATE_WINDOW_MS) {
      intervalStarted = now;
      sent = 0;
    }
    if (inFlight >= MAX_IN_FLIGHT || sent >= MAX_SENT_PER_WINDOW) {
      dropped += 1;
      return;
    }
    if (dropped > 0 && inFlight < MAX_IN_FLIGHT - 1) {
      send('log_records_dropped', String(dropped), false);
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
    else if (input instanceof URL) text = input.href;
    else if (input && typeof input.url === 'string') text = input.url;
    else return null;
    let url;
    try {
      url = new URL(text, location.href);
    } catch (error) {
      return null;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    if (url.hostname === IPC_ENDPOINT_HOST) return null;
    return url.origin + url.pathname;
  }

  const originalError = console.error;
  console.error = function error(...args) {
    quietly(() => report('console_error', args));
    return originalError.apply(this, args);
  };
  const originalWarn = console.warn;
  console.warn = function warning(...args) {
    quietly(() => report('console_warn', args));
    return originalWarn.apply(this, args);
  };

  if (typeof window.fetch === 'function') {
    const originalFetch = window.fetch;
    window.fetch = function fetch(...args) {
      const request = originalFetch.apply(this, args);
      return then.call(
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
  window.addEventListener('pagehide', (event) =>
    quietly(() => report('page_hidden', [], event.persisted === true)),
  );
  window.addEventListener('pageshow', (event) =>
    quietly(() => report('page_shown', [], event.persisted === true)),
  );
  window.addEventListener('online', () => quietly(() => report('network_online')));
  window.addEventListener('offline', () => quietly(() => report('network_offline')));
  window.addEventListener('visibilitychange', () => quietly(() => report('visibility_changed')));

  report('page_started');
}
)(