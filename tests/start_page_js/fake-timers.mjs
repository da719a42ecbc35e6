// Replaces the global setTimeout and clearTimeout with a clock that only moves on tick(), so the
// tests run the same on every Node release (node:test's own timer mocks changed shape over time).
let saved = null;
let now = 0;
let nextId = 1;
let pending = new Map();

export function install() {
  saved = { setTimeout: globalThis.setTimeout, clearTimeout: globalThis.clearTimeout };
  now = 0;
  pending = new Map();
  globalThis.setTimeout = (callback, delay = 0, ...args) => {
    const id = nextId++;
    pending.set(id, { at: now + Math.max(0, Number(delay) || 0), callback, args });
    return id;
  };
  globalThis.clearTimeout = (id) => {
    pending.delete(id);
  };
}

// Moves the clock on by `ms`, running each timer that comes due, in order of due time.
export function tick(ms) {
  const until = now + ms;
  for (;;) {
    let dueId = null;
    let due = null;
    for (const [id, timer] of pending) {
      if (timer.at <= until && (due === null || timer.at < due.at)) {
        dueId = id;
        due = timer;
      }
    }
    if (due === null) break;
    pending.delete(dueId);
    now = due.at;
    due.callback(...due.args);
  }
  now = until;
}

export function reset() {
  if (saved) {
    globalThis.setTimeout = saved.setTimeout;
    globalThis.clearTimeout = saved.clearTimeout;
  }
  saved = null;
  pending = new Map();
}
