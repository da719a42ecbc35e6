import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, test } from "node:test";
import * as fakeTimers from "./fake-timers.mjs";

const asset = (name) => readFileSync(new URL(`../../assets/${name}`, import.meta.url), "utf8");
const template = asset("start-page.html");
const startModule = asset("start-page.js");
const mark = asset("mark.svg");

const HOME = "https://workspace.vandrel.example/";
const PLACEHOLDERS = ["__VANDREL_MARK__", "__VANDREL_START_SCRIPT__", "__VANDREL_HOME__"];

const occurrences = (text, part) => text.split(part).length - 1;

// The page as the scheme handler fills it: mark, then module, then home.
function fill(home) {
  return template
    .replaceAll("__VANDREL_MARK__", mark)
    .replaceAll("__VANDREL_START_SCRIPT__", startModule)
    .replaceAll("__VANDREL_HOME__", JSON.stringify(home));
}

const moduleScript = (html) => {
  const found = /<script type="module">([\s\S]*?)<\/script>/.exec(html);
  assert.ok(found, "no inline module script");
  return found[1];
};

describe("start page template", () => {
  test("holds each placeholder once, where it belongs", () => {
    for (const placeholder of PLACEHOLDERS) {
      assert.equal(occurrences(template, placeholder), 1, placeholder);
    }
    assert.match(template, /<div id="startup-mark"[^>]*>__VANDREL_MARK__/);
    assert.match(moduleScript(template), /^\s*__VANDREL_START_SCRIPT__\n/);
    assert.match(moduleScript(template), /resolveTarget\(__VANDREL_HOME__,/);
  });

  test("the inlined texts hold no placeholder and cannot end the script", () => {
    for (const [name, text] of [
      ["start-page.js", startModule],
      ["mark.svg", mark],
    ]) {
      assert.equal(occurrences(text, "__VANDREL_"), 0, name);
    }
    assert.doesNotMatch(startModule, /<\/script|<!--/i);
    assert.equal(occurrences(template, "<script"), 1);
  });

  test("starts in the loading state", () => {
    assert.match(template, /<html lang="en" data-state="loading">/);
  });
});

// The filled page's module script, run against a fake document, location and fetch.
describe("start page start-up", () => {
  let loads = 0;
  let fetches;
  let page;

  function fakeElement(fields) {
    return Object.assign(new EventTarget(), fields);
  }

  async function load(search) {
    fetches = [];
    const root = { dataset: { state: "loading" } };
    const retry = fakeElement({ disabled: false, textContent: "Try again" });
    const document = fakeElement({
      documentElement: root,
      visibilityState: "visible",
      getElementById: (id) => (id === "retry" ? retry : null),
    });
    const window = new EventTarget();
    const stops = [];
    // What the state was when the page stopped its navigation.
    window.stop = () => stops.push(root.dataset.state);
    const replaced = [];
    const location = { search, replace: (url) => replaced.push(url) };
    Object.assign(globalThis, { document, window, location });
    globalThis.fetch = (url, options) =>
      new Promise((resolve, reject) => fetches.push({ url, options, resolve, reject }));
    // A module is evaluated once per URL; the comment makes each load a new one.
    const source = `${moduleScript(fill(HOME))}\n// load ${++loads}\n`;
    await import(`data:text/javascript;base64,${Buffer.from(source).toString("base64")}`);
    page = { root, retry, document, window, replaced, stops };
  }

  const settle = () => new Promise((resolve) => setImmediate(resolve));
  const answer = async (reachable) => {
    const last = fetches.at(-1);
    if (reachable) last.resolve(new Response(null, { status: 404 }));
    else last.reject(new TypeError("Failed to fetch"));
    await settle();
  };
  const shows = (state, button, disabled) => {
    assert.equal(page.root.dataset.state, state);
    assert.equal(page.retry.textContent, button);
    assert.equal(page.retry.disabled, disabled);
  };

  const GLOBALS = ["document", "window", "location", "fetch"];
  let saved;
  beforeEach(() => {
    saved = GLOBALS.map((name) => Object.getOwnPropertyDescriptor(globalThis, name));
    fakeTimers.install();
  });
  afterEach(() => {
    fakeTimers.reset();
    GLOBALS.forEach((name, i) => {
      if (saved[i]) Object.defineProperty(globalThis, name, saved[i]);
      else delete globalThis[name];
    });
  });

  test("opens the page named by `to`, read as a form-encoded pair", async () => {
    const cases = [
      { search: "?to=https%3A%2F%2Fworkspace.vandrel.example%2Fdocs%3Fq%3Da+b", opens: `${HOME}docs?q=a%20b` },
      { search: "?other=1&to=https://workspace.vandrel.example/x#y", opens: `${HOME}x#y` },
      { search: "?to=https%3A%2F%2Fother.example%2F", opens: HOME },
      { search: "?to=", opens: HOME },
      { search: "", opens: HOME },
    ];
    for (const c of cases) {
      await load(c.search);
      assert.equal(fetches.length, 1, c.search);
      assert.equal(fetches[0].url, HOME);
      shows("loading", "Try again", false);
      await answer(true);
      assert.deepEqual(page.replaced, [c.opens], c.search);
    }
  });

  test("a page that failed loads brought back waits first, by the count in `failures`", async () => {
    const cases = [
      { search: "?to=https%3A%2F%2Fworkspace.vandrel.example%2Fdocs&failures=1", wait: 2000 },
      { search: "?failures=3&to=https%3A%2F%2Fworkspace.vandrel.example%2Fdocs", wait: 8000 },
      { search: "?to=https%3A%2F%2Fworkspace.vandrel.example%2Fdocs&failures=9", wait: 30000 },
    ];
    for (const c of cases) {
      // The pages loaded before keep their timers: a clock of its own for each.
      fakeTimers.reset();
      fakeTimers.install();
      await load(c.search);
      shows("offline", "Try again", false);
      assert.equal(fetches.length, 0, c.search);
      fakeTimers.tick(c.wait - 1);
      assert.equal(fetches.length, 0, c.search);
      fakeTimers.tick(1);
      assert.equal(fetches.length, 1, c.search);
      shows("checking", "Trying again…", true);
      await answer(true);
      assert.deepEqual(page.replaced, [`${HOME}docs`], c.search);
    }
  });

  test("a `failures` that is no count starts at once", async () => {
    for (const search of ["?failures=", "?failures=-2", "?failures=two", "?failures=0"]) {
      await load(search);
      assert.equal(fetches.length, 1, search);
      shows("loading", "Try again", false);
    }
  });

  test("the button follows the state", async () => {
    await load("");
    await answer(false);
    shows("offline", "Try again", false);
    page.retry.dispatchEvent(new Event("click"));
    shows("checking", "Trying again…", true);
    assert.equal(fetches.length, 2);
    await answer(false);
    shows("offline", "Try again", false);
    fakeTimers.tick(4000);
    shows("checking", "Trying again…", true);
    assert.equal(fetches.length, 3);
  });

  test("going online retries at once, unless a probe is in flight", async () => {
    await load("");
    page.window.dispatchEvent(new Event("online"));
    assert.equal(fetches.length, 1);
    await answer(true);
    page.window.dispatchEvent(new Event("online"));
    assert.equal(fetches.length, 2, "during the navigation watchdog");
    await answer(false);
    page.window.dispatchEvent(new Event("online"));
    assert.equal(fetches.length, 3, "while offline");
  });

  test("a navigation that the page gives up on is stopped first", async () => {
    await load("");
    await answer(false);
    fakeTimers.tick(2000);
    await answer(true);
    assert.equal(page.replaced.length, 1);
    assert.deepEqual(page.stops, [], "no navigation was pending before");
    // The watchdog: the navigation ends before "offline" is drawn, and only once.
    fakeTimers.tick(20000);
    assert.deepEqual(page.stops, ["loading"]);
    shows("offline", "Try again", false);
    fakeTimers.tick(4000);
    assert.equal(fetches.length, 3);
    assert.deepEqual(page.stops, ["loading"], "nothing pending: the probe needs no stop");
    await answer(true);
    assert.equal(page.replaced.length, 2);
    // A retry during the watchdog stops the navigation before its probe goes out.
    page.window.dispatchEvent(new Event("online"));
    assert.deepEqual(page.stops, ["loading", "checking"]);
    assert.equal(fetches.length, 4);
  });

  test("becoming visible retries only while offline", async () => {
    await load("");
    const becomes = (visibilityState) => {
      page.document.visibilityState = visibilityState;
      page.document.dispatchEvent(new Event("visibilitychange"));
    };
    await answer(true);
    becomes("visible");
    assert.equal(fetches.length, 1, "in loading");
    fakeTimers.tick(20000);
    assert.equal(page.root.dataset.state, "offline");
    becomes("hidden");
    assert.equal(fetches.length, 1, "hidden");
    becomes("visible");
    assert.equal(fetches.length, 2, "visible while offline");
    assert.equal(page.root.dataset.state, "checking");
  });
});
