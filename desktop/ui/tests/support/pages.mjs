// Steps the page tests share: open a route of the real build in a ready shell
// with the fake bridge and fake server, drive the control library's selects and
// time pickers, and read toasts and recorded server calls.
import { readyCommands, waitForListeners } from './bridge.mjs';
import { openPage, pauseClock, until } from './browser.mjs';

const SHELL_EVENTS = ['desktop:state-changed', 'tray:navigate'];

/**
 * Opens `path` with the shell ready. `methods` are set on the fake server
 * first; `extra` adds or replaces bridge commands.
 */
export async function openRoute(h, path, { methods = {}, extra = {}, clock = false, init, timezoneId, viewport } = {}) {
  h.server.setMethod('db.status', { state: 'ready', host: 'localhost', database: 'ostrel', server_version: '17.2' });
  h.server.setMethod('config.list', { items: [] });
  for (const [name, entry] of Object.entries(methods)) h.server.setMethod(name, entry);
  const page = await openPage(h.browser, { ...readyCommands(h.server.url, h.server.token), ...extra }, { clock, timezoneId, ...(viewport ? { viewport } : {}) });
  if (init) await page.addInitScript(init);
  if (clock) await pauseClock(page);
  await page.goto(h.ui.url + path);
  await waitForListeners(page, SHELL_EVENTS);
  return page;
}

/**
 * Opens `path` in a ready shell whose bridge points at `h.server` as it is
 * (the real server's address and token); `extra` adds or replaces bridge
 * commands.
 */
export async function openOnServer(h, path, extra = {}) {
  const page = await openPage(h.browser, { ...readyCommands(h.server.url, h.server.token), ...extra });
  await page.goto(h.ui.url + path);
  await waitForListeners(page, ['desktop:state-changed']);
  return page;
}

/** Chooses an option of a control-library Select by its label. */
export async function choose(scope, selectName, optionName) {
  await scope.getByRole('combobox', { name: selectName }).click();
  const page = typeof scope.page === 'function' ? scope.page() : scope;
  await page.getByRole('option', { name: optionName, exact: true }).click();
}

/** Types "HH:MM" into a control-library TimePicker found by its test id. */
export async function setTime(scope, testId, hhmm) {
  const [hh, mm] = hhmm.split(':');
  const picker = scope.getByTestId(testId);
  await picker.getByLabel('Hours').fill(hh);
  await picker.getByLabel('Hours').dispatchEvent('change');
  await picker.getByLabel('Minutes').fill(mm);
  await picker.getByLabel('Minutes').dispatchEvent('change');
}

export const toastTexts = (page) => page.getByTestId('toast').locator('.message').allInnerTexts();

/** Waits for a toast with exactly this text. */
export const waitToast = (page, text) =>
  until(async () => (await toastTexts(page)).includes(text), `toast ${JSON.stringify(text)}`);

/** The recorded params of each call of `method` since the mark. */
export const paramsOf = (h, method, since = 0) =>
  h.server.calls.slice(since).filter((c) => c.method === method).map((c) => c.params);

/** A deferred answer for a fake-server method: the call waits until release(entry). */
export function deferred() {
  let release;
  const answered = new Promise((r) => (release = r));
  return { entry: () => answered, release: (entry) => release(entry) };
}
