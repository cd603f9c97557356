// The database screens the shell shows while the desktop waits for a
// database after the first-run setup: the built-in database's progress, the
// chooser, the external form and the quick-start dialog, in the real build
// with a fake bridge and a fake server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls, emit, readyCommands, waitForListeners } from './support/bridge.mjs';
import { closePage, openPage, pauseClock, screenshot, until } from './support/browser.mjs';
import { openRoute, paramsOf } from './support/pages.mjs';
import { browserSuite } from './support/suite.mjs';

const SHELL_EVENTS = ['desktop:state-changed', 'server:db-state-changed', 'pg:starting', 'pg:ready'];
const SETUP_DONE = `localStorage.setItem('ot-onboarding-complete', 'true');`;
const CLIPBOARD_STUB = `window.__clipboard = []; Object.defineProperty(navigator, 'clipboard', { value: { writeText: (t) => { window.__clipboard.push(t); return Promise.resolve(); } } });`;

const CREDS = { host: 'db.internal', port: 6543, database: 'ostrel', user: 'ada', password: ' s3cret ', sslmode: 'require' };

browserSuite('database screens', {}, (h) => {
  const waiting = (extra = {}) => ({
    ...readyCommands(h.server.url, h.server.token),
    get_desktop_state: 'waiting_for_database',
    read_pg_state: { mode: 'external' },
    load_saved_db_credentials: null,
    save_db_credentials_cmd: null,
    confirm_db_connected: null,
    write_pg_state: null,
    ...extra,
  });
  async function boot(table, { clock = false, dbStatus = { state: 'disconnected' } } = {}) {
    h.server.setMethod('db.status', dbStatus);
    const page = await openPage(h.browser, table, { clock });
    await page.addInitScript(SETUP_DONE);
    await page.addInitScript(CLIPBOARD_STUB);
    if (clock) await pauseClock(page);
    await page.goto(h.ui.url + '/');
    await waitForListeners(page, SHELL_EVENTS);
    await page.getByTestId('database-screens').waitFor();
    return page;
  }
  const form = (page) => page.getByTestId('external-form');
  const button = (page, name) => form(page).getByRole('button', { name, exact: true });
  const field = (page, label) => form(page).getByLabel(label, { exact: true });
  const serverCalls = (from, method) => h.server.calls.slice(from).filter((c) => !method || c.method === method).map((c) => c.params);

  test('the port decides whether the form can be sent', async () => {
    const page = await boot(waiting());
    await field(page, 'User').fill('ada');
    await screenshot(page, 'db-external-form');
    for (const [port, enabled] of [['0', false], ['65536', false], ['abc', false], ['', false], ['65535', true], ['1', true]]) {
      await field(page, 'Port').fill(port);
      assert.equal(await button(page, 'Test').isEnabled(), enabled, `Test with port "${port}"`);
      assert.equal(await button(page, 'Test & Connect').isEnabled(), enabled, `Test & Connect with port "${port}"`);
    }
    await closePage(page);
  });

  test('test results: the summary, an edit undoing it, and the failure texts', async () => {
    const page = await boot(waiting());
    await field(page, 'User').fill('ada');
    h.server.setMethod('db.test', { ok: true, server_version: '17.2', has_pgvector: true, latency: '3ms' });
    await button(page, 'Test').click();
    const summary = form(page).getByTestId('db-test-summary');
    await summary.waitFor();
    assert.equal(await summary.innerText(), 'PostgreSQL 17.2 · pgvector · 3ms');
    await button(page, 'Connect').waitFor();
    await screenshot(page, 'db-test-passed');
    await field(page, 'Password').fill('x');
    await button(page, 'Test & Connect').waitFor();
    assert.equal(await summary.count(), 0);

    const cases = [
      ['ok false without a text', { ok: false }, 'Connection test failed'],
      ['ok false with the server text', { ok: false, error: 'password authentication failed' }, 'password authentication failed'],
      ['a call that timed out', { $error: { code: -32603, message: 'dial tcp 10.0.0.1:5434: i/o timeout' } }, 'Connection timed out. Check host and port.'],
      ['another failing call', { $error: { code: -32602, message: 'invalid sslmode "x"' } }, 'invalid sslmode "x"'],
    ];
    for (const [name, answer, text] of cases) {
      h.server.setMethod('db.test', answer);
      await button(page, 'Test').click();
      const error = form(page).getByTestId('db-form-error');
      await until(async () => (await error.count()) === 1 && (await error.innerText()).trim() === text, name);
      await error.getByRole('button', { name: 'Close alert' }).click();
      await until(async () => (await error.count()) === 0, `${name}: dismissed`);
    }
    await closePage(page);
  });

  test('Test & Connect tests, connects, stores the credentials and tells the desktop', async () => {
    const page = await boot(waiting());
    await field(page, 'Host').fill(' db.internal ');
    await field(page, 'User').fill('ada');
    await field(page, 'Password').fill(' pw ');
    h.server.setMethod('db.test', { ok: true, server_version: '17.2' });
    h.server.setMethod('db.set', { state: 'ready', server_version: '17.2', migrations_run: 3 });
    h.server.setMethod('db.status', { state: 'ready', host: 'db.internal', database: 'ostrel_db', server_version: '17.2' });
    const from = h.server.calls.length;
    await button(page, 'Test & Connect').click();
    await until(async () => (await calls(page, 'confirm_db_connected')).length === 1, 'confirm_db_connected');
    const params = { host: 'db.internal', port: 5434, database: 'ostrel_db', user: 'ada', password: ' pw ', sslmode: 'prefer' };
    assert.deepEqual(
      h.server.calls.slice(from).filter((c) => /^db\.(test|set|status)$/.test(c.method)).map((c) => [c.method, c.params]),
      [['db.test', params], ['db.set', params], ['db.status', {}]],
    );
    assert.deepEqual((await calls(page, 'save_db_credentials_cmd')).map((c) => c.args), [{ creds: params }]);
    const order = (await calls(page)).map((c) => c.cmd).filter((c) => c === 'save_db_credentials_cmd' || c === 'confirm_db_connected');
    assert.deepEqual(order, ['save_db_credentials_cmd', 'confirm_db_connected']);
    await closePage(page);

    // A connection the server refuses keeps the form with its text.
    const refused = await boot(waiting());
    await field(refused, 'User').fill('ada');
    h.server.setMethod('db.set', { state: 'error', error: 'database "ostrel_db" does not exist' });
    await button(refused, 'Test & Connect').click();
    await form(refused).getByTestId('db-form-error').getByText('database "ostrel_db" does not exist').waitFor();
    assert.equal((await calls(refused, 'confirm_db_connected')).length, 0);
    await closePage(refused);
  });

  test('saved credentials the server accepts connect at once; rejected ones stay in the form with the error', async () => {
    h.server.setMethod('db.set', { state: 'ready' });
    h.server.setMethod('db.status', { state: 'ready' });
    let page = await boot(waiting({ load_saved_db_credentials: CREDS }));
    await until(async () => (await calls(page, 'confirm_db_connected')).length === 1, 'automatic connection');
    assert.deepEqual(h.server.calls.filter((c) => c.method === 'db.set').at(-1).params, CREDS);
    await closePage(page);

    h.server.setMethod('db.set', { state: 'error', error: 'password authentication failed for user "ada"' });
    page = await boot(waiting({ load_saved_db_credentials: CREDS }));
    await form(page).getByTestId('db-form-error').getByText('password authentication failed for user "ada"').waitFor();
    await form(page).getByText('Credentials loaded from the system keyring. Edit if needed.').waitFor();
    assert.equal(await field(page, 'Host').inputValue(), 'db.internal');
    assert.equal(await field(page, 'Port').inputValue(), '6543');
    assert.equal(await field(page, 'Password').inputValue(), ' s3cret ');
    assert.equal(await form(page).getByTestId('ssl-select').innerText(), 'Require');
    assert.equal((await calls(page, 'confirm_db_connected')).length, 0);
    await screenshot(page, 'db-saved-rejected');
    // An edit clears the error.
    await field(page, 'Host').fill('db2.internal');
    assert.equal(await form(page).getByTestId('db-form-error').count(), 0);
    await closePage(page);

    page = await boot(waiting({ load_saved_db_credentials: { reject: 'keychain locked' } }));
    await form(page).getByText('Could not load saved credentials from the system keyring.').waitFor();
    await closePage(page);
  });

  test('the quick start command binds the loopback address with a fresh password it also puts in the form', async () => {
    const page = await boot(waiting());
    const passwords = [];
    for (let i = 0; i < 2; i++) {
      await form(page).getByRole('button', { name: 'Quick start with Docker' }).click();
      const dialog = page.getByRole('dialog', { name: 'Quick start with Docker' });
      await dialog.getByText('Run this command to start a PostgreSQL 17 container with pgvector:').waitFor();
      const command = await dialog.getByTestId('quick-start-command').innerText();
      assert.match(command, /-p 127\.0\.0\.1:5434:5432 pgvector\/pgvector:pg18$/);
      assert.doesNotMatch(command, /ostrel_kumquats/);
      assert.equal(command.split('\n').length, 5);
      const password = /POSTGRES_PASSWORD=(\S+) \\/.exec(command)?.[1];
      assert.ok(password && password.length >= 20, `password ${password}`);
      passwords.push(password);
      if (i === 0) {
        await screenshot(page, 'db-quick-start');
        await dialog.getByRole('button', { name: 'Copy command' }).click();
        await dialog.getByText('Copied').waitFor();
        assert.deepEqual(await page.evaluate(() => window.__clipboard), [command]);
      }
      await dialog.getByRole('button', { name: 'Close dialog' }).click();
      await until(async () => (await dialog.count()) === 0, 'dialog closed');
    }
    assert.notEqual(passwords[0], passwords[1]);
    // The first copy filled the empty password; the second opening changed nothing there.
    assert.equal(await field(page, 'Password').inputValue(), passwords[0]);
    await closePage(page);
  });

  test("the chooser's built-in Connect records the choice and restarts the server", async () => {
    const page = await boot(waiting({ read_pg_state: null }));
    const chooser = page.getByTestId('db-chooser');
    assert.equal(await chooser.getByRole('radio', { name: /Built-in storage/ }).getAttribute('aria-checked'), 'true');
    assert.match(await chooser.innerText(), /Your data stays on this computer\./);
    await screenshot(page, 'db-chooser');
    await chooser.getByRole('button', { name: 'Connect' }).click();
    await until(async () => (await calls(page, 'restart_server')).length === 1, 'restart_server');
    assert.deepEqual((await calls(page)).filter((c) => c.cmd === 'write_pg_state' || c.cmd === 'restart_server').map((c) => [c.cmd, c.args]),
      [['write_pg_state', { mode: 'managed' }], ['restart_server', {}]]);
    await closePage(page);

    const failing = await boot(waiting({ read_pg_state: null, write_pg_state: { reject: 'Invalid PG mode: managed' } }));
    await failing.getByTestId('db-chooser').getByRole('button', { name: 'Connect' }).click();
    await failing.getByRole('alert').getByText('Invalid PG mode: managed').waitFor();
    // Changing the selection clears the error line.
    await failing.getByRole('radio', { name: /External database/ }).click();
    assert.equal(await failing.getByText('Invalid PG mode: managed').count(), 0);
    await closePage(failing);
  });

  test('the built-in database: phases, the 45 s warning, retry, a late connection, and the way to an own database', async () => {
    const page = await boot(waiting({ read_pg_state: { mode: 'managed' } }), { clock: true });
    await emit(page, 'pg:starting', {});
    const phase = page.getByTestId('managed-phase');
    await until(async () => (await phase.count()) === 1 && (await phase.innerText()) === 'Starting built-in database...', 'starting');
    await emit(page, 'pg:ready', {});
    await until(async () => (await phase.innerText()) === 'Running setup...', 'running setup');
    await page.clock.runFor(12_000);
    assert.equal(await page.getByTestId('managed-elapsed').innerText(), '12s');
    await screenshot(page, 'db-managed-progress');
    await page.clock.runFor(33_000);
    const warning = page.getByTestId('managed-warning');
    await warning.waitFor();
    assert.match(await page.getByTestId('managed-db').innerText(), /Database could not start\s+The built-in database didn't respond within 45 seconds\./);
    await screenshot(page, 'db-managed-timeout');

    await page.getByRole('button', { name: 'Try Again' }).click();
    await until(async () => (await calls(page, 'restart_server')).length === 1, 'restart_server');
    await phase.waitFor();
    await page.clock.runFor(45_000);
    await warning.waitFor();
    // The connection arriving after the warning still ends the screen.
    h.server.setMethod('db.status', { state: 'ready' });
    await emit(page, 'server:db-state-changed', { state: 'ready' });
    await until(async () => (await calls(page, 'confirm_db_connected')).length === 1, 'confirm_db_connected');
    await closePage(page);

    const failed = await boot(waiting({ read_pg_state: { mode: 'managed' } }));
    await emit(failed, 'pg:start-failed', { error: 'initdb: could not create directory' });
    await failed.getByTestId('managed-error').getByText('initdb: could not create directory').waitFor();
    assert.match(await failed.getByTestId('managed-db').innerText(), /Something went wrong with the built-in database\./);
    await screenshot(failed, 'db-managed-failed');
    await failed.getByRole('button', { name: 'Use my own database' }).click();
    await failed.getByTestId('external-form').waitFor();
    assert.deepEqual((await calls(failed, 'write_pg_state')).map((c) => c.args), [{ mode: 'external' }]);
    assert.equal(await failed.getByRole('radio', { name: /External database/ }).getAttribute('aria-checked'), 'true');
    await closePage(failed);

    // The failed start reported before the UI listened: the server's status
    // still tells why.
    const cause = 'Managed PostgreSQL initialization failed: initdb failed: exit status 1: initdb: error: cannot be run as root';
    const late = await boot(waiting({ read_pg_state: { mode: 'managed' } }), {
      dbStatus: { state: 'error', since: '2026-12-27T12:00:00Z', host: '/run/user/0/ostrel-pg', port: 5433, database: 'ostrel', error: cause },
    });
    await late.getByTestId('managed-error').getByText(cause).waitFor();
    assert.match(await late.getByTestId('managed-db').innerText(), /Something went wrong with the built-in database\./);
    await closePage(late);
  });
});

browserSuite('pages without a database', {}, (h) => {
  test('a page that failed for lack of a database loads again when the desktop reports it ready', async () => {
    const cases = [
      { path: '/memory', method: 'memory.list', answer: { memories: [], total: 0 } },
      { path: '/schedule', method: 'scheduler.list', answer: { tasks: [], total: 0 } },
      { path: '/channels', method: 'channel.list', answer: { accounts: [] } },
      { path: '/chat', method: 'session.list', answer: { sessions: [], total: 0 } },
      { path: '/plugins', method: 'plugin.list', answer: { plugins: [] } },
    ];
    for (const c of cases) {
      h.server.setDatabaseReady(false);
      const page = await openRoute(h, c.path, { methods: { [c.method]: c.answer } });
      const notice = page.getByRole('heading', { name: 'Database Unavailable' });
      await notice.waitFor();
      const asked = () => h.server.calls.filter((x) => x.method === c.method).length;
      const before = asked();
      // The database is back, the desktop says so: the page asks again by itself.
      h.server.setDatabaseReady(true);
      await emit(page, 'server:db-state-changed', { state: 'ready' });
      await until(() => asked() > before, `${c.path}: ${c.method} asked again`);
      await notice.waitFor({ state: 'detached' });
      // Other reports change nothing once it has loaded.
      await emit(page, 'server:db-state-changed', { state: 'ready' });
      await page.waitForTimeout(100);
      assert.equal(asked(), before + 1, c.path);
      assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), [], c.path);
      await closePage(page);
    }
  });

  test('a page that failed for lack of a database loads again once the server has it back, with no report from the desktop', async () => {
    // An outage shorter than the desktop's health interval: the desktop never
    // reports it, nor its end.
    for (const c of [
      { path: '/memory', method: 'memory.list', answer: { memories: [], total: 0 } },
      { path: '/chat', method: 'session.list', answer: { sessions: [], total: 0 } },
    ]) {
      h.server.setDatabaseReady(false);
      const page = await openRoute(h, c.path, { methods: { [c.method]: c.answer, 'db.status': { state: 'error', error: 'connection lost' } } });
      const notice = page.getByRole('heading', { name: 'Database Unavailable' });
      await notice.waitFor();
      const asked = () => h.server.calls.filter((x) => x.method === c.method).length;
      const before = asked();
      const mark = h.server.calls.length;
      // Still away on the server's next answer: nothing is asked meanwhile.
      await until(() => paramsOf(h, 'db.status', mark).length >= 1, `${c.path}: the server asked for its database`, 15_000);
      assert.equal(asked(), before, c.path);
      h.server.setDatabaseReady(true);
      h.server.setMethod('db.status', { state: 'ready', host: 'localhost', database: 'ostrel' });
      await notice.waitFor({ state: 'detached', timeout: 15_000 });
      assert.equal(asked(), before + 1, c.path);
      await closePage(page);
    }
  });
});
