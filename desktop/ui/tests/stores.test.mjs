// The application, account and relay stores and the shared pure functions,
// from the test build of the client modules with a fake bridge and server.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';
import { calls, emit, readyCommands, setCommand, waitForListeners } from './support/bridge.mjs';
import { closePage, openPage, pauseClock, until } from './support/browser.mjs';
import { browserSuite } from './support/suite.mjs';
import { FIXTURES_DIR } from './support/ui_server.mjs';

const ACCOUNT_WEB_URL = 'https://account.ostrel.io';

browserSuite('stores', { dir: FIXTURES_DIR }, (h) => {
  async function client(extra = {}, opts) {
    const page = await openPage(h.browser, { ...readyCommands(h.server.url, h.server.token), ...extra }, opts);
    await page.goto(h.ui.url + '/client.html');
    await page.waitForFunction(() => window.__ready === true);
    if (opts?.clock) await pauseClock(page);
    return page;
  }
  const appState = (page) =>
    page.evaluate(() => {
      const s = window.__ui.appStore.getAppStore();
      const out = {};
      for (const k of Object.keys(Object.getOwnPropertyDescriptors(s))) out[k] = s[k];
      return JSON.parse(JSON.stringify(out));
    });
  const freshAppStore = async (page) => {
    await page.evaluate(() => {
      window.__ui.appStore.destroyAppStore();
      return window.__ui.appStore.initAppStore();
    });
    await waitForListeners(page, ['server:db-state-changed', 'pg:port-changed', 'server:state-changed']);
  };
  const pick = (obj, keys) => Object.fromEntries(keys.map((k) => [k, obj[k]]));

  test('database and pg events update the application store by its rules', async () => {
    // Every ready state polls db.status (no version is known yet); that poll never
    // answers here, so only the events decide.
    h.server.setMethod('db.status', { $stall: 'headers' });
    h.server.setMethod('config.list', { items: [] });
    const page = await client({ read_pg_state: { mode: 'managed' }, get_server_state: 'starting' });
    const db = (state, extra = {}) => ['server:db-state-changed', { state, ...extra }];
    const cases = [
      ['error without a message', [db('error')],
        { dbState: 'error', dbError: 'Database connection lost.', dbRuntimeError: false, dbWasEverConnected: false }],
      ['an error before any connection is no runtime error', [db('error', { error: 'refused', error_category: 'connection_refused' })],
        { dbError: 'refused', dbErrorCategory: 'connection_refused', dbRuntimeError: false }],
      ['disconnected after a connection', [db('ready', { host: 'h' }), db('disconnected')],
        { dbRuntimeError: true, dbError: null, dbWasEverConnected: true, dbHost: null }],
      ['an error after a connection keeps its fields', [db('ready'), db('error', { error: 'x', error_category: 'timeout', error_action: 'retry' })],
        { dbRuntimeError: true, dbError: 'x', dbErrorCategory: 'timeout', dbErrorAction: 'retry' }],
      ['a later error without text keeps the first', [db('error', { error: 'first' }), db('error')], { dbError: 'first' }],
      ['ready clears the errors', [db('ready'), db('error', { error: 'x' }), db('ready')],
        { dbError: null, dbErrorCategory: null, dbRuntimeError: false, dbWasEverConnected: true }],
      ['port change without a name', [['pg:port-changed', { old_port: 1, new_port: 2, conflicting_name: '' }]],
        { pgPortChanged: { oldPort: 1, newPort: 2, conflictingName: 'another process' } }],
      ['start failure then start', [['pg:start-failed', { error: 'boom' }]], { pgError: 'boom', pgPhase: null }],
      ['starting clears the failure', [['pg:start-failed', { error: 'boom' }], ['pg:starting', {}]], { pgError: null, pgPhase: 'starting' }],
      ['recovery counts as starting', [['pg:recovery', { action: 'a' }]], { pgPhase: 'starting' }],
      ['managed and ready becomes connected', [['pg:ready', {}], db('ready')], { pgPhase: 'connected', dbMode: 'managed' }],
      ['stopped', [['pg:ready', {}], ['pg:stopped', {}]], { pgPhase: null }],
      ['server error text falls back', [['server:state-changed', { state: 'error', message: 'm' }]], { lastError: 'm', hasError: true }],
      ['server error without any text', [['server:state-changed', { state: 'error' }]], { lastError: 'Unknown server error' }],
      ['ready clears the failure', [['server:startup-failure', { category: 'x' }], ['server:error', { message: 'e' }], ['desktop:state-changed', { state: 'ready' }]],
        { lastError: null, startupFailure: null, desktopState: 'ready' }],
    ];
    for (const [name, events, want] of cases) {
      await freshAppStore(page);
      await until(async () => (await appState(page)).dbMode === 'managed', 'pg state read');
      for (const [event, payload] of events) await emit(page, event, payload);
      assert.deepEqual(pick(await appState(page), Object.keys(want)), want, name);
    }
    await closePage(page);
  });

  test('a ready database is polled once for its details and for the configured provider', async () => {
    h.server.setMethod('db.status', { state: 'ready', host: 'db.local', port: 5432, database: 'ostrel', server_version: '17.2' });
    h.server.setMethod('config.list', {
      items: [
        { key: 'llm.anthropic.api_key', effective_value: '', state: 'not_set' },
        { key: 'llm.openai.api_key', effective_value: 'sk-…', state: 'missing' },
        { key: 'llm.gemini.api_key', effective_value: '••••', state: 'set' },
        { key: 'llm.ollama.base_url', effective_value: 'http://localhost:11434', state: 'set' },
      ],
    });
    const page = await client({ get_server_state: 'starting' });
    await freshAppStore(page);
    const before = h.server.calls.filter((c) => c.method === 'db.status').length;
    await emit(page, 'server:db-state-changed', { state: 'ready' });
    await until(async () => (await appState(page)).activeProvider === 'Gemini', 'provider');
    const s = await appState(page);
    assert.deepEqual(pick(s, ['dbHost', 'dbPort', 'dbDatabase', 'dbVersion', 'providerConfigured', 'isDbConnected']),
      { dbHost: 'db.local', dbPort: 5432, dbDatabase: 'ostrel', dbVersion: '17.2', providerConfigured: true, isDbConnected: true });
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'config.list').at(-1).params, { category: 'llm' });
    // The version is known now: another ready state does not poll again.
    await emit(page, 'server:db-state-changed', { state: 'ready' });
    await h.server.waitForCalls('config.list', 2);
    assert.equal(h.server.calls.filter((c) => c.method === 'db.status').length, before + 1);
    await closePage(page);
  });

  test('a server whose db.status names no version is asked once per ready event, not again and again', async () => {
    h.server.setMethod('db.status', { state: 'ready', host: 'db.local' });
    h.server.setMethod('config.list', { items: [] });
    const page = await client({ get_server_state: 'starting' });
    await freshAppStore(page);
    const count = (method) => h.server.calls.filter((c) => c.method === method).length;
    const before = count('db.status');
    const lists = count('config.list');
    await emit(page, 'server:db-state-changed', { state: 'ready' });
    // The event's provider check and the one after db.status answered.
    await h.server.waitForCalls('config.list', lists + 2);
    // Time for a loop of polls to show: each answer would ask again at once.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.equal(count('db.status'), before + 1);
    assert.equal((await appState(page)).dbHost, 'db.local');
    await closePage(page);
  });

  test('a provider poll that answers after a newer one is dropped', async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    let n = 0;
    h.server.setMethod('config.list', async () => {
      n++;
      if (n === 1) {
        await gate;
        return { items: [{ key: 'llm.anthropic.api_key', effective_value: 'k', state: 'set' }] };
      }
      return { items: [] };
    });
    const page = await client();
    const lists = h.server.calls.filter((c) => c.method === 'config.list').length;
    await page.evaluate(() => {
      window.__first = window.__ui.appStore.pollProviderStatus();
    });
    // The second poll starts once the first one's request is held at the
    // gate: two requests sent at once may reach the server in either order.
    await h.server.waitForCalls('config.list', lists + 1);
    await page.evaluate(() => window.__ui.appStore.pollProviderStatus());
    assert.equal((await appState(page)).providerConfigured, false);
    release();
    await page.evaluate(() => window.__first);
    const s = await appState(page);
    assert.deepEqual([s.providerConfigured, s.activeProvider], [false, null]);
    await closePage(page);
  });

  test('reconnecting uses the saved credentials and reports whether the database is ready', async () => {
    const creds = { host: 'h', port: 5432, database: 'd', user: 'u', password: 'p', sslmode: 'disable' };
    const page = await client({ load_saved_db_credentials: null });
    const attempt = () => page.evaluate(() => window.__ui.appStore.attemptDbReconnect());
    assert.equal(await attempt(), false);
    await setCommand(page, 'load_saved_db_credentials', creds);
    h.server.setMethod('db.set', { state: 'error', error: 'refused' });
    assert.equal(await attempt(), false);
    h.server.setMethod('db.set', { state: 'ready', migrations_run: 0 });
    h.server.setMethod('db.status', { state: 'ready', server_version: '17' });
    assert.equal(await attempt(), true);
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'db.set').at(-1).params, creds);
    await setCommand(page, 'load_saved_db_credentials', { reject: { type: 'SecretStore', data: { message: 'locked' } } });
    assert.equal(await attempt(), false);
    await closePage(page);
  });

  const authState = (page) =>
    page.evaluate(() => {
      const s = window.__ui.authStore.getAuthStore();
      return JSON.parse(JSON.stringify({ status: s.status, user: s.user, pendingAuth: s.pendingAuth }));
    });

  test('sign-in starts with a PKCE pair and a UUID state, and times out to anonymous after 300 s', async () => {
    const page = await client({ sign_in_start: null }, { clock: true });
    await page.evaluate(() => window.__ui.authStore.startSignIn());
    const [start] = await calls(page, 'sign_in_start');
    assert.deepEqual(Object.keys(start.args), ['codeChallenge', 'authState', 'codeVerifier']);
    const { codeChallenge, authState: state, codeVerifier } = start.args;
    assert.match(codeVerifier, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(codeChallenge, createHash('sha256').update(codeVerifier).digest('base64url'));
    assert.match(state, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

    const [open] = await calls(page, 'plugin:opener|open_url');
    const url = new URL(open.args.url);
    assert.equal(`${url.origin}${url.pathname}`, `${ACCOUNT_WEB_URL}/auth/desktop`);
    assert.deepEqual(Object.fromEntries(url.searchParams), { code_challenge: codeChallenge, state, redirect_uri: 'ostrel://auth/callback' });
    assert.deepEqual(await page.evaluate(() => window.__navigations), ['/settings?category=account']);
    assert.equal((await authState(page)).status, 'authenticating');

    // A second start while signing in does nothing.
    await page.evaluate(() => window.__ui.authStore.startSignIn());
    assert.equal((await calls(page, 'sign_in_start')).length, 1);

    // A code refused on the way keeps the deadline: the sign-in may still complete in time.
    await page.clock.runFor(100_000);
    await setCommand(page, 'complete_auth', { reject: { type: 'AuthCodeExchangeFailed', data: { message: 'invalid_grant' } } });
    assert.equal(await page.evaluate(() => window.__ui.authStore.submitAuthCode('wrong').then(() => 'ok', () => 'refused')), 'refused');
    assert.equal((await authState(page)).status, 'authenticating');
    await page.clock.runFor(199_000);
    assert.equal((await authState(page)).status, 'authenticating');
    await page.clock.runFor(1_000);
    assert.deepEqual(await authState(page), { status: 'anonymous', user: null, pendingAuth: null });
    await closePage(page);
  });

  test('the deep-link callback completes a matching sign-in and ignores a mismatched one', async () => {
    const user = { id: 'u1', email: 'ada@example.com', relay_subdomain: 'ada' };
    const page = await client({ sign_in_start: null, complete_auth: null, get_auth_state: { status: 'authenticated', user } });
    await page.evaluate(() => window.__ui.authStore.initAuthListeners());
    await waitForListeners(page, ['auth:deep-link-callback', 'auth:state-changed']);

    await page.evaluate(() => window.__ui.authStore.startSignIn());
    await emit(page, 'auth:deep-link-callback', { code: 'c1', state: 'not-the-state' });
    assert.deepEqual(await authState(page), { status: 'anonymous', user: null, pendingAuth: null });
    assert.equal((await calls(page, 'complete_auth')).length, 0);

    await page.evaluate(() => window.__ui.authStore.startSignIn());
    const { codeVerifier, authState: state } = (await calls(page, 'sign_in_start')).at(-1).args;
    // While signing in, a state change other than authenticated is ignored.
    await emit(page, 'auth:state-changed', { status: 'anonymous', user: null });
    assert.equal((await authState(page)).status, 'authenticating');
    await emit(page, 'auth:deep-link-callback', { code: 'c2', state });
    await until(async () => (await authState(page)).status === 'authenticated', 'signed in');
    assert.deepEqual((await calls(page, 'complete_auth')).map((c) => c.args), [{ code: 'c2', codeVerifier }]);
    assert.deepEqual((await authState(page)).user, { id: 'u1', email: 'ada@example.com', name: null, relaySubdomain: 'ada' });
    const cached = await page.evaluate(() => JSON.parse(localStorage.getItem('ot-cached-profile')));
    assert.equal(cached.user.email, 'ada@example.com');

    // The desktop's status names are mapped on arrival.
    await emit(page, 'auth:state-changed', { status: 'token_expired', user: null });
    assert.equal((await authState(page)).status, 'session_expired');
    await emit(page, 'auth:state-changed', { status: 'refreshing', user: null });
    assert.equal((await authState(page)).status, 'authenticated');
    await closePage(page);
  });

  test('a cached profile is used for a day and removed after', async () => {
    const user = { id: 'u1', email: 'ada@example.com', name: null, relaySubdomain: null };
    const page = await client({ get_auth_state: { reject: 'keychain locked' } });
    for (const [hours, kept] of [[23, true], [25, false]]) {
      await page.evaluate(([u, hrs]) => {
        window.__ui.authStore.destroyAuthStore();
        localStorage.setItem('ot-cached-profile', JSON.stringify({ user: u, cachedAt: Date.now() - hrs * 3600_000 }));
        return window.__ui.authStore.loadAuthState();
      }, [user, hours]);
      const s = await authState(page);
      assert.deepEqual(s.user, kept ? user : null, `${hours} h`);
      assert.equal((await page.evaluate(() => localStorage.getItem('ot-cached-profile'))) !== null, kept, `${hours} h entry`);
    }
    await closePage(page);
  });

  test('relay labels, guidance and action errors', async () => {
    const page = await client({ get_relay_state: { state: 'inactive' }, get_relay_mode: 'managed', get_relay_public_url: 'https://ada.relay' });
    await page.evaluate(() => window.__ui.relayStore.initRelayStore());
    await waitForListeners(page, ['relay:state-changed', 'relay:error']);
    const relay = () =>
      page.evaluate(() => {
        const r = window.__ui.relayStore.getRelayStore();
        return { label: r.statusLabel, guidance: r.errorGuidance, mode: r.mode, url: r.publicUrl, transient: r.transientError };
      });
    assert.deepEqual(await relay(), { label: 'Inactive', guidance: null, mode: 'managed', url: 'https://ada.relay', transient: null });
    for (const [state, label] of [
      [{ state: 'reconnecting', attempt: 3 }, 'Reconnecting (attempt 3)...'],
      [{ state: 'reconnecting' }, 'Reconnecting...'],
      [{ state: 'connecting' }, 'Connecting...'],
      [{ state: 'error', code: 'CRASH_LOOP', message: 'm', can_retry: true }, 'Error'],
      [{ state: 'stopping' }, 'Stopping...'],
      [{ state: 'weird' }, 'Unknown'],
    ]) {
      await emit(page, 'relay:state-changed', { state, timestamp: 't' });
      assert.equal((await relay()).label, label, JSON.stringify(state));
    }
    await emit(page, 'relay:state-changed', { state: { state: 'error', code: 'CRASH_LOOP' } });
    assert.equal((await relay()).guidance, 'The relay agent keeps crashing. Try restarting the app.');
    await emit(page, 'relay:state-changed', { state: { state: 'reconnecting' } });
    await emit(page, 'relay:error', { code: 'RATE_LIMITED', message: 'slow down' });
    assert.equal((await relay()).guidance, 'Too many connection attempts. Wait a few minutes before trying again.');
    await emit(page, 'relay:state-changed', { state: { state: 'connected', subdomain: 'ada' } });
    assert.equal((await relay()).transient, null);

    const connect = () => page.evaluate(() => window.__ui.relayStore.connectRelayAction());
    for (const [answer, want] of [
      [{ reject: { type: 'Internal', data: { message: 'x' } } }, 'x'],
      [{ reject: 'plain text' }, 'plain text'],
      [{ reject: { type: 'RelayNotReady', data: { reason: 'port_unknown' } } }, 'Cannot start relay: server port not available yet.'],
      [{ reject: { type: 'RelayNotReady', data: { reason: 'server_not_ready' } } }, 'Cannot start relay: server is not ready yet.'],
      [{ reject: { type: 'RelayNotReady', data: { reason: 'not_authenticated' } } },
        'Cannot start relay: user profile not loaded. Check your internet connection and try again.'],
      [{ reject: { type: 'RelayNotReady', data: { reason: 'no_intent' } } }, 'Relay not ready: no_intent'],
      [{ reject: { type: 'Other' } }, 'Failed to connect relay'],
      [null, null],
    ]) {
      await setCommand(page, 'connect_relay', answer);
      assert.equal(await connect(), want, JSON.stringify(answer));
    }
    await closePage(page);
  });

  test('database error classification and wording', async () => {
    const page = await client();
    const classify = (t) => page.evaluate((x) => window.__ui.dbErrors.classifyDbError(x), t);
    for (const [text, category] of [
      ['dial tcp: connection refused (connect: failed)', 'connection_refused'],
      ['ECONNREFUSED 127.0.0.1:5432', 'connection_refused'],
      ['FATAL: password authentication failed (SQLSTATE 28P01)', 'auth_failed'],
      ['SQLSTATE 28000', 'auth_failed'],
      ['Database is not connected. Configure your database in Settings.', 'not_configured'],
      ['context deadline exceeded', 'timeout'],
      ['i/o timeout', 'timeout'],
      ['lookup db: no such host', 'dns_failed'],
      ['tls: handshake failure', 'ssl_error'],
      ['failed to connect to `host=x`: the database is gone', 'unknown_db'],
      ['database "x" does not exist', 'unknown_db'],
      ['SQLSTATE 3D000', 'unknown_db'],
      ['FATAL: sorry, too many connections', 'unknown_db'],
      ['postgres exited', 'unknown_db'],
      ['disk full', 'not_db_error'],
      ['', 'not_db_error'],
    ]) {
      assert.deepEqual(await classify(text), { category, isDbError: category !== 'not_db_error' }, text);
    }
    const friendly = (...a) => page.evaluate((args) => window.__ui.dbErrors.friendlyDbError(...args), a);
    assert.deepEqual(await friendly(''), {
      title: 'Database Connection Lost', message: 'The database connection was interrupted.',
      suggestion: 'A reconnection attempt may be in progress.', category: 'unknown_db', isDbError: true, rawMessage: '',
    });
    assert.deepEqual(await friendly('disk full'), {
      title: 'Error', message: 'disk full', suggestion: '', category: 'not_db_error', isDbError: false, rawMessage: 'disk full',
    });
    const corrupt = await friendly('checksum mismatch', 'pg_corruption', 'Restore the backup.');
    assert.deepEqual([corrupt.title, corrupt.suggestion, corrupt.isDbError], ['Database Integrity Issue', 'Restore the backup.', true]);
    const refused = await friendly('connection refused');
    assert.deepEqual([refused.title, refused.suggestion], ['Database Unreachable', 'Make sure PostgreSQL is running and accessible.']);
    await closePage(page);
  });

  test('relative times', async () => {
    const page = await client();
    const now = Date.parse('2026-06-15T12:00:00Z');
    const ago = (ms) => page.evaluate(([t, n]) => window.__ui.time.formatRelativeTime(new Date(t).toISOString(), n), [now - ms, now]);
    const s = 1000, m = 60 * s, hr = 60 * m, d = 24 * hr;
    for (const [delta, want] of [
      [59 * s, 'just now'], [-5 * m, 'just now'], [61 * s, '1m ago'], [59 * m + 59 * s, '59m ago'],
      [23 * hr + 59 * m, '23h ago'], [24 * hr, '1d ago'], [29 * d, '29d ago'],
    ]) assert.equal(await ago(delta), want, `${delta} ms`);
    const locale = await page.evaluate((t) => new Date(t).toLocaleDateString(undefined, { dateStyle: 'short' }), now - 30 * d);
    assert.equal(await ago(30 * d), locale);
    assert.equal(await page.evaluate(() => window.__ui.time.formatRelativeTime('not a time')), '');
    await closePage(page);
  });
});
