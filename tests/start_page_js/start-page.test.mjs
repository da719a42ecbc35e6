import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, test } from "node:test";
import * as fakeTimers from "./fake-timers.mjs";

import {
  NAVIGATION_TIMEOUT_MS,
  RETRY_DELAYS_MS,
  carriedFailures,
  createStartPage,
  probeHostedProduct,
  resolveTarget,
} from "../../assets/start-page.js";

const HOME = "https://workspace.vandrel.example/";
const TARGET = "https://workspace.vandrel.example/docs/42?tab=files";

// One-shot timers on a clock that moves only when the test says so.
function fakeClock() {
  let now = 0;
  let nextId = 1;
  let mostPending = 0;
  const pending = new Map();
  return {
    setTimer(callback, delay) {
      const id = nextId++;
      pending.set(id, { at: now + delay, callback });
      mostPending = Math.max(mostPending, pending.size);
      return id;
    },
    clearTimer(id) {
      pending.delete(id);
    },
    // The delays of the pending timers, counted from now.
    pendingDelays() {
      return [...pending.values()].map((timer) => timer.at - now);
    },
    mostPending: () => mostPending,
    advance(ms) {
      const until = now + ms;
      for (;;) {
        const due = [...pending.entries()]
          .filter(([, timer]) => timer.at <= until)
          .sort((a, b) => a[1].at - b[1].at)[0];
        if (due === undefined) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].callback();
      }
      now = until;
    },
  };
}

// Lets every pending promise reaction run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

// The connection logic wired to fakes; each probe waits until the test answers it.
function startPage(failures) {
  const clock = fakeClock();
  const states = [];
  const navigations = [];
  const probes = [];
  const page = createStartPage({
    target: TARGET,
    failures,
    probe: (url) =>
      new Promise((resolve, reject) => probes.push({ url, resolve, reject })),
    navigate: (url) => navigations.push(url),
    render: (state) => states.push(state),
    setTimer: clock.setTimer,
    clearTimer: clock.clearTimer,
  });
  const answer = async (reachable) => {
    probes.at(-1).resolve(reachable);
    await settle();
  };
  return { page, clock, states, navigations, probes, answer };
}

describe("createStartPage", () => {
  test("retryNow is connect", () => {
    const { page } = startPage();
    assert.equal(page.retryNow, page.connect);
  });

  test("waits longer after each failure, up to 30 s", async () => {
    const h = startPage();
    h.page.connect();
    const expected = [2000, 4000, 8000, 15000, 30000, 30000, 30000];
    for (const [i, delay] of expected.entries()) {
      await h.answer(false);
      assert.deepEqual(h.clock.pendingDelays(), [delay], `after failure ${i + 1}`);
      h.clock.advance(delay - 1);
      assert.equal(h.probes.length, i + 1, `before the wait after failure ${i + 1} ends`);
      h.clock.advance(1);
      assert.equal(h.probes.length, i + 2, `when the wait after failure ${i + 1} ends`);
    }
    assert.deepEqual(h.probes.map((p) => p.url), Array(expected.length + 1).fill(TARGET));
    assert.equal(h.clock.mostPending(), 1);
    assert.deepEqual(h.navigations, []);
    assert.deepEqual(RETRY_DELAYS_MS, expected.slice(0, 5));
  });

  test("renders loading, offline and checking in turn, then opens the target", async () => {
    const h = startPage();
    h.page.connect();
    await h.answer(false);
    h.clock.advance(2000);
    await h.answer(false);
    h.clock.advance(4000);
    await h.answer(true);
    assert.deepEqual(h.states, [
      "loading",
      "offline",
      "checking",
      "offline",
      "checking",
      "loading",
    ]);
    assert.deepEqual(h.navigations, [TARGET]);
  });

  test("a probe that throws or does not answer true counts as unreachable", async () => {
    for (const fails of [
      (p) => p.reject(new TypeError("Failed to fetch")),
      (p) => p.resolve(undefined),
    ]) {
      const h = startPage();
      h.page.connect();
      fails(h.probes.at(-1));
      await settle();
      assert.deepEqual(h.states, ["loading", "offline"]);
      assert.deepEqual(h.clock.pendingDelays(), [2000]);
    }
    const clock = fakeClock();
    const states = [];
    await createStartPage({
      target: TARGET,
      probe: () => {
        throw new Error("no fetch");
      },
      navigate: () => assert.fail("navigated"),
      render: (state) => states.push(state),
      setTimer: clock.setTimer,
      clearTimer: clock.clearTimer,
    }).connect();
    assert.deepEqual(states, ["loading", "offline"]);
  });

  test("a navigation that leaves the start page showing counts as a failure", async () => {
    assert.equal(NAVIGATION_TIMEOUT_MS, 20000);
    const cases = [
      { earlierFailures: 0, waitAfterWatchdog: 2000, waitAfterNext: 4000 },
      { earlierFailures: 2, waitAfterWatchdog: 8000, waitAfterNext: 15000 },
    ];
    for (const c of cases) {
      const h = startPage();
      h.page.connect();
      for (let i = 0; i < c.earlierFailures; i++) {
        await h.answer(false);
        h.clock.advance(h.clock.pendingDelays()[0]);
      }
      await h.answer(true);
      assert.deepEqual(h.navigations, [TARGET]);
      assert.deepEqual(h.clock.pendingDelays(), [20000]);
      h.clock.advance(20000 - 1);
      assert.equal(h.states.at(-1), "loading");
      h.clock.advance(1);
      assert.equal(h.states.at(-1), "offline", `after ${c.earlierFailures} failures`);
      assert.deepEqual(h.clock.pendingDelays(), [c.waitAfterWatchdog]);
      h.clock.advance(c.waitAfterWatchdog);
      assert.equal(h.states.at(-1), "checking");
      await h.answer(false);
      assert.deepEqual(h.clock.pendingDelays(), [c.waitAfterNext]);
    }
  });

  test("a connect while a probe is in flight is dropped", async () => {
    const h = startPage();
    h.page.connect();
    h.page.connect();
    h.page.retryNow();
    assert.equal(h.probes.length, 1);
    assert.deepEqual(h.states, ["loading"]);
    await h.answer(false);
    h.clock.advance(2000);
    h.page.retryNow();
    assert.equal(h.probes.length, 2);
    await h.answer(false);
    assert.deepEqual(h.states, ["loading", "offline", "checking", "offline"]);
    h.page.retryNow();
    assert.equal(h.probes.length, 3);
  });

  test("retryNow cancels the pending timer and probes at once", async () => {
    const cases = [
      { name: "scheduled attempt", reachable: false, renders: "checking" },
      { name: "navigation watchdog", reachable: true, renders: "loading" },
    ];
    for (const c of cases) {
      const h = startPage();
      h.page.connect();
      await h.answer(c.reachable);
      assert.equal(h.clock.pendingDelays().length, 1, c.name);
      h.page.retryNow();
      assert.deepEqual(h.clock.pendingDelays(), [], c.name);
      assert.equal(h.states.at(-1), c.renders, c.name);
      assert.equal(h.probes.length, 2, c.name);
      h.clock.advance(NAVIGATION_TIMEOUT_MS);
      assert.equal(h.probes.length, 2, `${c.name}: the cancelled timer fired`);
      assert.equal(h.states.at(-1), c.renders, `${c.name}: the cancelled timer fired`);
    }
  });

  test("starts from the failures carried in: offline, waiting as after the last of them", async () => {
    const cases = [
      { carried: 1, firstWait: 2000, nextWait: 4000 },
      { carried: 3, firstWait: 8000, nextWait: 15000 },
      { carried: 4, firstWait: 15000, nextWait: 30000 },
      { carried: 12, firstWait: 30000, nextWait: 30000 },
    ];
    for (const c of cases) {
      const h = startPage(c.carried);
      await h.page.start();
      assert.deepEqual(h.states, ["offline"], `${c.carried}`);
      assert.equal(h.probes.length, 0, `${c.carried}: no probe before the wait`);
      assert.deepEqual(h.clock.pendingDelays(), [c.firstWait], `${c.carried}`);
      h.clock.advance(c.firstWait);
      assert.deepEqual(h.states, ["offline", "checking"], `${c.carried}`);
      assert.equal(h.probes.length, 1, `${c.carried}`);
      await h.answer(false);
      assert.deepEqual(h.clock.pendingDelays(), [c.nextWait], `${c.carried}`);
    }
  });

  test("without carried failures start is connect", async () => {
    for (const carried of [undefined, 0, -2, 1.5, NaN, "3", Infinity]) {
      const h = startPage(carried);
      h.page.start();
      assert.deepEqual(h.states, ["loading"], `${carried}`);
      assert.equal(h.probes.length, 1, `${carried}`);
      await h.answer(false);
      assert.deepEqual(h.clock.pendingDelays(), [2000], `${carried}`);
    }
  });

  test("a retry while waiting after carried failures probes at once", async () => {
    const h = startPage(2);
    await h.page.start();
    h.page.retryNow();
    assert.deepEqual(h.states, ["offline", "checking"]);
    assert.deepEqual(h.clock.pendingDelays(), []);
    await h.answer(true);
    assert.deepEqual(h.navigations, [TARGET]);
  });

  test("a successful probe does not reset the failure count", async () => {
    const h = startPage();
    h.page.connect();
    await h.answer(false);
    h.page.retryNow();
    await h.answer(true);
    h.page.retryNow();
    assert.equal(h.states.at(-1), "checking");
    await h.answer(false);
    assert.deepEqual(h.clock.pendingDelays(), [4000]);
  });

});

describe("carriedFailures", () => {
  const cases = [
    { text: "1", expected: 1 },
    { text: "17", expected: 17 },
    { text: "007", expected: 7 },
    { text: "999999999", expected: 999999999 },
    { text: "1000000000", expected: 0 },
    { text: "0", expected: 0 },
    { text: "", expected: 0 },
    { text: null, expected: 0 },
    { text: undefined, expected: 0 },
    { text: "-1", expected: 0 },
    { text: "+1", expected: 0 },
    { text: "1.5", expected: 0 },
    { text: "1e3", expected: 0 },
    { text: " 2", expected: 0 },
    { text: "0x10", expected: 0 },
    { text: "\u0662", expected: 0 },
  ];
  for (const c of cases) {
    test(`${JSON.stringify(c.text)} counts ${c.expected}`, () => {
      assert.equal(carriedFailures(c.text), c.expected);
    });
  }
});

describe("resolveTarget", () => {
  const cases = [
    { requested: undefined, expected: HOME },
    { requested: null, expected: HOME },
    { requested: "", expected: HOME },
    { requested: "not a url", expected: HOME },
    { requested: "/docs/42", expected: HOME },
    { requested: "https://[::1", expected: HOME },
    { requested: "https://other.example/docs", expected: HOME },
    { requested: "https://evil.workspace.vandrel.example/", expected: HOME },
    { requested: "https://workspace.vandrel.example:8443/docs", expected: HOME },
    { requested: "http://workspace.vandrel.example/docs", expected: HOME },
    { requested: "data:text/html,<p>hi</p>", expected: HOME },
    {
      requested: "https://workspace.vandrel.example/docs/42?tab=files#comment-7",
      expected: "https://workspace.vandrel.example/docs/42?tab=files#comment-7",
    },
    {
      requested: "https://WORKSPACE.vandrel.example:443/a b?q=1 2",
      expected: "https://workspace.vandrel.example/a%20b?q=1%202",
    },
    { requested: "https://workspace.vandrel.example", expected: HOME },
  ];
  for (const c of cases) {
    test(`${JSON.stringify(c.requested)} opens ${c.expected}`, () => {
      assert.equal(resolveTarget(HOME, c.requested), c.expected);
    });
  }

  test("serialises the home URL", () => {
    assert.equal(
      resolveTarget("https://Workspace.vandrel.example:443", undefined),
      "https://workspace.vandrel.example/",
    );
    assert.equal(
      resolveTarget("http://127.0.0.1:8080/app/", "http://127.0.0.1:8080/other"),
      "http://127.0.0.1:8080/other",
    );
    assert.equal(
      resolveTarget("http://127.0.0.1:8080/app/", "http://127.0.0.1:8081/app/"),
      "http://127.0.0.1:8080/app/",
    );
  });
});

describe("probeHostedProduct", () => {
  // A fetch that records its calls and answers through `answer`, or hangs until aborted.
  function fakeFetch(answer) {
    const calls = [];
    const fetchImpl = (url, options) => {
      calls.push({ url, options });
      if (answer !== undefined) return answer();
      return new Promise((_, reject) => {
        options.signal.addEventListener("abort", () =>
          reject(new DOMException("The operation was aborted.", "AbortError")),
        );
      });
    };
    return { fetchImpl, calls };
  }

  beforeEach(() => fakeTimers.install());
  afterEach(() => fakeTimers.reset());

  test("sends HEAD to the root of the target's origin, uncached and without CORS", async () => {
    const cases = [
      { target: TARGET + "#f", url: HOME },
      { target: "http://127.0.0.1:8080/deep/path/?q=1", url: "http://127.0.0.1:8080/" },
    ];
    for (const c of cases) {
      const { fetchImpl, calls } = fakeFetch(async () => new Response(null, { status: 200 }));
      assert.equal(await probeHostedProduct(c.target, fetchImpl), true);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].url, c.url);
      const { signal, ...options } = calls[0].options;
      assert.deepEqual(options, { method: "HEAD", mode: "no-cors", cache: "no-store" });
      assert.ok(signal instanceof AbortSignal);
    }
  });

  test("any response means reachable", async () => {
    const responses = [
      new Response(null, { status: 404 }),
      new Response(null, { status: 500 }),
      new Response(null, { status: 204 }),
      { type: "opaque", status: 0, ok: false },
    ];
    for (const response of responses) {
      const { fetchImpl } = fakeFetch(async () => response);
      assert.equal(await probeHostedProduct(TARGET, fetchImpl), true, `status ${response.status}`);
    }
  });

  test("a failure means unreachable", async () => {
    const failures = [
      () => Promise.reject(new TypeError("Failed to fetch")),
      () => Promise.reject(new DOMException("aborted", "AbortError")),
      () => {
        throw new Error("fetch is broken");
      },
    ];
    for (const failure of failures) {
      const { fetchImpl } = fakeFetch(failure);
      assert.equal(await probeHostedProduct(TARGET, fetchImpl), false);
    }
    const { fetchImpl, calls } = fakeFetch(async () => new Response(null));
    assert.equal(await probeHostedProduct("not a url", fetchImpl), false);
    assert.equal(calls.length, 0);
  });

  test("aborts a probe that has no answer in time", async () => {
    const cases = [
      { timeoutMs: undefined, limit: 8000 },
      { timeoutMs: 50, limit: 50 },
    ];
    for (const c of cases) {
      const { fetchImpl, calls } = fakeFetch();
      let result;
      const probe = probeHostedProduct(TARGET, fetchImpl, c.timeoutMs).then((r) => (result = r));
      fakeTimers.tick(c.limit - 1);
      await settle();
      assert.equal(calls[0].options.signal.aborted, false, `before ${c.limit} ms`);
      assert.equal(result, undefined);
      fakeTimers.tick(1);
      await probe;
      assert.equal(calls[0].options.signal.aborted, true, `at ${c.limit} ms`);
      assert.equal(result, false);
    }
  });

  test("stops its timer once answered", async () => {
    const { fetchImpl, calls } = fakeFetch(async () => new Response(null));
    assert.equal(await probeHostedProduct(TARGET, fetchImpl), true);
    fakeTimers.tick(8000);
    assert.equal(calls[0].options.signal.aborted, false);
  });

  test("uses the global fetch by default", async (t) => {
    const { fetchImpl, calls } = fakeFetch(async () => new Response(null));
    t.mock.method(globalThis, "fetch", fetchImpl);
    assert.equal(await probeHostedProduct(TARGET), true);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].url, HOME);
  });
});
