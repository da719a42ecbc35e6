// The start page's connection logic: probe the hosted origin, open the requested page once it
// answers, and keep retrying with growing waits while it does not. The page inlines this file
// into its module script; the tests import it as it is.

// The wait after the 1st, 2nd, 3rd and 4th failure; the last one also after every later failure.
export const RETRY_DELAYS_MS = [2000, 4000, 8000, 15000, 30000];

// How long the hosted page has to replace the start page after a successful probe.
export const NAVIGATION_TIMEOUT_MS = 20000;

const PROBE_TIMEOUT_MS = 8000;

// The wait after the `count`-th failure.
const delayAfter = (count) => RETRY_DELAYS_MS[Math.min(count, RETRY_DELAYS_MS.length) - 1];

// The failures that the shell carries into the page in its `failures` parameter: the failed page
// loads that brought the window back here. Anything but a plain decimal count is none.
export function carriedFailures(text) {
  return typeof text === "string" && /^[0-9]{1,9}$/.test(text) ? Number(text) : 0;
}

// The URL to open: `requested` when it is an absolute URL on the home origin, else home. Other
// origins are refused so that a crafted start page link cannot open a foreign site in the shell.
export function resolveTarget(home, requested) {
  const homeUrl = new URL(home);
  if (typeof requested === "string") {
    let requestedUrl = null;
    try {
      requestedUrl = new URL(requested);
    } catch {
      requestedUrl = null;
    }
    // An opaque origin serialises as "null" and is the same as no other origin.
    if (
      requestedUrl !== null &&
      requestedUrl.origin !== "null" &&
      requestedUrl.origin === homeUrl.origin
    ) {
      return requestedUrl.href;
    }
  }
  return homeUrl.href;
}

// True when the origin of `target` answers at all. Any response counts, an opaque one or an
// error status included: the probe asks whether the server is reachable, not whether it is well.
export async function probeHostedProduct(
  target,
  fetchImpl = globalThis.fetch,
  timeoutMs = PROBE_TIMEOUT_MS,
) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    await fetchImpl(new URL("/", target).href, {
      method: "HEAD",
      mode: "no-cors",
      cache: "no-store",
      signal: controller.signal,
    });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// The connection logic. It touches neither the document, nor timers, nor the network itself:
// the page passes those in, so that the logic runs the same under test. `failures` is the count
// the page starts from (carriedFailures).
export function createStartPage({
  target,
  failures: carried = 0,
  probe,
  navigate,
  render,
  setTimer,
  clearTimer,
}) {
  // Never reset, not even by a successful probe: a navigation that fails after it keeps the
  // waits growing.
  let failures = Number.isSafeInteger(carried) && carried > 0 ? carried : 0;
  let timer = null;
  let checking = false;

  function cancelTimer() {
    if (timer !== null) {
      clearTimer(timer);
      timer = null;
    }
  }

  // One pending timer at most: a scheduled attempt or the watchdog of a navigation.
  function schedule(callback, delay) {
    cancelTimer();
    timer = setTimer(() => {
      timer = null;
      callback();
    }, delay);
  }

  function unreachable() {
    render("offline");
    failures += 1;
    schedule(connect, delayAfter(failures));
  }

  async function connect() {
    // Dropped, not queued: the probe in flight answers for this call too.
    if (checking) return;
    checking = true;
    cancelTimer();
    render(failures === 0 ? "loading" : "checking");
    let reachable = false;
    try {
      reachable = (await probe(target)) === true;
    } catch {
      reachable = false;
    }
    checking = false;
    if (!reachable) {
      unreachable();
      return;
    }
    render("loading");
    navigate(target);
    // Normally the page unloads first; if it is still showing, the navigation failed.
    schedule(unreachable, NAVIGATION_TIMEOUT_MS);
  }

  // The first attempt. A page that failed loads brought back starts where the last of them left
  // it: offline, waiting as long as after that failure, so that a server that answers the probe
  // but fails every page is asked less and less often.
  async function start() {
    if (failures === 0) {
      await connect();
      return;
    }
    render("offline");
    schedule(connect, delayAfter(failures));
  }

  return { connect, retryNow: connect, start };
}
