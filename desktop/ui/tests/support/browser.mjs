// Headless Chromium for the UI tests: Debian's chromium-headless-shell (or,
// without it, Debian's /usr/bin/chromium) driven by playwright-core (no
// browser is ever downloaded). The headless shell lacks the browser's own
// user interface and takes half the processor time for the same tests.
// Without a browser the tests skip, unless OSTREL_TEST_BROWSER_REQUIRED=1
// makes that a failure. Every page may reach 127.0.0.1 only; any other
// request fails the test.
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { UI_ROOT } from './ui_server.mjs';
import { bridgeScript } from './bridge.mjs';

// The program itself, not the /usr/bin wrapper script, which would stand
// between playwright and the browser's process.
const HEADLESS_SHELL = '/usr/lib/chromium/chromium-headless-shell';
export const CHROMIUM = process.env.OSTREL_TEST_CHROMIUM || (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : '/usr/bin/chromium');
export const SCREENSHOT_DIR = process.env.OSTREL_UI_SCREENSHOT_DIR || join(UI_ROOT, '..', '..', 'build', 'ui-screenshots');

/** The reason to skip the browser tests, or null when they can run; throws when they must run. */
export function browserSkipReason() {
  if (existsSync(CHROMIUM)) return null;
  const why = `chromium not found at ${CHROMIUM}`;
  if (process.env.OSTREL_TEST_BROWSER_REQUIRED === '1') throw new Error(`${why} (OSTREL_TEST_BROWSER_REQUIRED=1)`);
  return why;
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Name resolution fails for every host but the loopback address, so
    // nothing leaves the machine even if the request check below missed it.
    args: ['--no-sandbox', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', '--disable-gpu'],
  });
}

function allowed(url) {
  if (/^(data|blob|about):/.test(url)) return true;
  try {
    return new URL(url).hostname === '127.0.0.1';
  } catch {
    return false;
  }
}

/**
 * A page in a fresh context with the fake bridge installed from table.
 * `page.foreign` collects requests to other hosts; `page.consoleErrors` the
 * console errors and uncaught exceptions.
 */
export async function openPage(browser, table, { clock = false, viewport = DEFAULT_VIEWPORT, timezoneId } = {}) {
  const options = { viewport, ...(timezoneId ? { timezoneId } : {}) };
  const { page } = isDefault(options) ? await takeSpare(browser) : await freshPage(browser, options);
  page.foreign = [];
  page.consoleErrors = [];
  page.on('request', (req) => {
    if (!allowed(req.url())) page.foreign.push(req.url());
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error') page.consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => page.consoleErrors.push(String(err)));
  if (clock) await page.clock.install({ time: CLOCK_START });
  if (table) await page.addInitScript(bridgeScript(table));
  return page;
}

const CLOCK_START = new Date('2026-01-01T00:00:00Z');
const DEFAULT_VIEWPORT = { width: 1080, height: 720 };

const isDefault = (options) =>
  options.timezoneId === undefined &&
  options.viewport.width === DEFAULT_VIEWPORT.width &&
  options.viewport.height === DEFAULT_VIEWPORT.height;

async function freshPage(browser, options) {
  const context = await browser.newContext(options);
  return { context, page: await context.newPage() };
}

// A new page starts a renderer process, which is most of what opening a page
// costs a short test. One page in a fresh context of its own is made ahead
// while the current test runs, and handed to the next openPage; it has loaded
// nothing, so the bridge, listeners and clock are installed on it as on a new
// one. A spare that failed (the browser closing) is replaced by a new page.
const spares = new WeakMap();

function prepareSpare(browser) {
  const spare = freshPage(browser, { viewport: DEFAULT_VIEWPORT });
  spare.catch(() => {});
  spares.set(browser, spare);
}

async function takeSpare(browser) {
  const spare = spares.get(browser);
  prepareSpare(browser);
  if (spare) {
    try {
      return await spare;
    } catch {
      // fall through to a new page
    }
  }
  return freshPage(browser, { viewport: DEFAULT_VIEWPORT });
}

/**
 * Stops the page's fake clock (installed with openPage's clock option), so
 * time moves only by page.clock.runFor; timers due before the stop run.
 */
export async function pauseClock(page) {
  await page.clock.pauseAt(new Date(CLOCK_START.getTime() + 60_000));
}

/** Closes the page's context and fails when the page asked another host for anything. */
export async function closePage(page) {
  const foreign = page.foreign;
  await page.context().close();
  if (foreign.length) throw new Error(`request(s) to a host other than 127.0.0.1: ${foreign.join(', ')}`);
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`) });
}

/** Polls fn (in node) until it returns a truthy value. */
export async function until(fn, what, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
