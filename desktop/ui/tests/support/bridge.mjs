// A fake desktop bridge for the browser tests. An init script installs
// window.__OSTREL_DESKTOP__ before any page script runs; it answers each
// command from a per-test table and records every call in window.__calls.
// window.__emit(event, payload) delivers a desktop event to the listeners.
//
// A table entry is one of:
//   {result: value}         resolves with value
//   {reject: value}         rejects with value (an AppError object or a string)
//   {pending: true}         stays unsettled until window.__settle(cmd, {result} | {reject})
// A bare value is taken as {result: value}; a command without entry rejects
// with "Command <name> not found".

/** Answers for the commands the shell calls at start, for a ready desktop and server. */
export function readyCommands(serverUrl, token = 'test-token') {
  return {
    get_desktop_state: 'ready',
    get_server_state: 'ready',
    get_server_port: Number(new URL(serverUrl).port),
    get_server_url: serverUrl,
    get_server_auth_token: token,
    read_pg_state: null,
    show_main_window: null,
    is_sidecar_managed: true,
    get_conflicting_instance: null,
    get_relay_state: { state: 'inactive' },
    get_relay_mode: 'manual',
    get_relay_public_url: null,
    get_auth_state: { status: 'anonymous', user: null },
    cancel_quit: null,
    restart_server: null,
    'plugin:window|start_dragging': null,
    'plugin:opener|open_url': null,
  };
}

function install(table) {
  const answers = new Map();
  const norm = (v) =>
    v !== null && typeof v === 'object' && ('result' in v || 'reject' in v || 'pending' in v) ? v : { result: v };
  for (const [k, v] of Object.entries(table)) answers.set(k, norm(v));
  const pending = new Map();
  const listeners = new Map();
  window.__calls = [];
  window.__setCommand = (cmd, v) => answers.set(cmd, norm(v));
  window.__settle = (cmd, outcome) => {
    const waiting = pending.get(cmd) ?? [];
    pending.delete(cmd);
    for (const w of waiting) ('reject' in outcome ? w.reject(outcome.reject) : w.resolve(outcome.result));
    return waiting.length;
  };
  window.__emit = (event, payload) => {
    const handlers = [...(listeners.get(event) ?? [])];
    for (const h of handlers) h(payload);
    return handlers.length;
  };
  window.__listenerCount = (event) => (listeners.get(event) ?? new Set()).size;
  window.__OSTREL_DESKTOP__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: args ?? {} });
      const a = answers.get(cmd);
      if (!a) return Promise.reject(`Command ${cmd} not found`);
      if ('reject' in a) return Promise.reject(a.reject);
      if ('pending' in a) {
        return new Promise((resolve, reject) => {
          const list = pending.get(cmd) ?? [];
          list.push({ resolve, reject });
          pending.set(cmd, list);
        });
      }
      return Promise.resolve(structuredClone(a.result));
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return Promise.resolve(() => set.delete(handler));
    },
  };
}

/** The init script (for page.addInitScript) that installs the fake with this table. */
export function bridgeScript(table) {
  return `(${install.toString()})(${JSON.stringify(table)});`;
}

/** The recorded calls of one command (or all calls). */
export async function calls(page, cmd) {
  const all = await page.evaluate(() => window.__calls);
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
}

export function setCommand(page, cmd, answer) {
  return page.evaluate(([c, a]) => window.__setCommand(c, a), [cmd, answer]);
}

/** Waits until the page listens to each of the events. */
export async function waitForListeners(page, events, timeoutMs = 10_000) {
  await page.waitForFunction((names) => names.every((e) => window.__listenerCount(e) > 0), events, { timeout: timeoutMs });
}
