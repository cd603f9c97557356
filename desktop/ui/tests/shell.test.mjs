// The application shell in the real build, served under the production
// content-security policy, with a fake desktop bridge and a fake server.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { calls, emit, readyCommands, setCommand, waitForListeners } from './support/bridge.mjs';
import { closePage, openPage, screenshot, until } from './support/browser.mjs';
import { hex, pixelAt } from './support/png.mjs';
import { browserSuite } from './support/suite.mjs';
import { UI_ROOT } from './support/ui_server.mjs';

// The desktop's answer to read_log_file_tail, the one its own command test
// checks the command gives.
const LOG_TAIL = JSON.parse(readFileSync(join(UI_ROOT, '..', 'src', 'commands', 'testdata', 'log_tail.json'), 'utf8'));

// Events the shell listens to once it is mounted; tests emit only after them.
const SHELL_EVENTS = ['desktop:state-changed', 'server:startup-failure', 'server:db-state-changed', 'pg:port-changed', 'tray:navigate', 'auth:state-changed', 'relay:state-changed'];

browserSuite('application shell', {}, (h) => {
  const ready = (extra = {}) => ({
    ...readyCommands(h.server.url, h.server.token),
    ...extra,
  });
  h.serverMethods = () => {
    h.server.setMethod('db.status', { state: 'ready', host: 'localhost', database: 'ostrel', server_version: '17.2' });
    h.server.setMethod('config.list', { items: [], total: 0 });
  };

  async function boot(table, path = '/', opts) {
    h.serverMethods();
    const page = await openPage(h.browser, table, opts);
    await page.goto(h.ui.url + path);
    await waitForListeners(page, SHELL_EVENTS);
    return page;
  }
  const text = (page, testId) => page.getByTestId(testId).innerText();

  test('index.html paints the dark background before any script runs', async () => {
    const context = await h.browser.newContext({ javaScriptEnabled: false, viewport: { width: 400, height: 300 } });
    const page = await context.newPage();
    const response = await page.goto(h.ui.url + '/');
    assert.match(response.headers()['content-security-policy'], /script-src 'self' 'sha256-/);
    assert.equal(await page.evaluate(() => document.querySelector('[data-testid]')), null, 'nothing rendered');
    const png = await page.screenshot();
    await screenshot(page, 'first-paint');
    assert.equal(hex(pixelAt(png, 200, 150)), '#0a0a0f');
    assert.equal(hex(pixelAt(png, 2, 2)), '#0a0a0f');
    await context.close();
  });

  test('routes boot under the production policy; unknown paths get the error page', async () => {
    for (const [path, heading] of [['/settings', 'Settings'], ['/chat/x', 'Conversation'], ['/', 'Dashboard']]) {
      const page = await boot(ready(), path);
      await page.getByRole('heading', { level: 1, name: heading }).waitFor();
      assert.equal(await page.title(), 'Ostrel I/O');
      assert.deepEqual(page.consoleErrors, [], `console errors on ${path}`);
      await screenshot(page, `route${path.replaceAll('/', '_')}`);
      await closePage(page);
    }
    const page = await boot(ready(), '/no/such/page');
    await page.getByTestId('error-page').waitFor();
    assert.equal(await page.getByRole('heading', { level: 1 }).innerText(), '404');
    await closePage(page);
  });

  test('the screen follows desktop:state-changed', async () => {
    const page = await boot(ready({ get_desktop_state: 'bootstrapping', get_server_state: 'initializing' }));
    await page.getByTestId('splash').waitFor();
    await emit(page, 'desktop:state-changed', { state: 'starting_server', progress: 0.4, message: 'Starting server...' });
    await until(async () => (await page.getByTestId('splash-progress').getAttribute('aria-valuenow')) === '40', 'progress 40');
    assert.equal(await text(page, 'splash-message'), 'Starting server...');
    // No progress and an empty message keep what is shown.
    await emit(page, 'desktop:state-changed', { state: 'starting_server', message: '' });
    assert.equal(await page.getByTestId('splash-progress').getAttribute('aria-valuenow'), '40');
    assert.equal(await text(page, 'splash-message'), 'Starting server...');
    await screenshot(page, 'splash');

    assert.equal((await calls(page, 'show_main_window')).length, 1);
    await emit(page, 'server:state-changed', { state: 'ready' });
    await emit(page, 'desktop:state-changed', { state: 'ready' });
    await page.getByTestId('app').waitFor();
    assert.equal((await calls(page, 'show_main_window')).length, 1);
    await closePage(page);
  });

  test('failure titles, guidance and configuration counts by category', async () => {
    const cases = [
      ['instance_already_running', 'Another Instance Running'],
      ['database_connection_failed', 'Database Connection Failed'],
      ['config_validation_failed', 'Configuration Error'],
      ['process_crashed', 'Server Process Crashed'],
      ['health_timeout', 'Server Not Responding'],
      ['max_retries_exceeded', 'Maximum Retries Exceeded'],
      ['something_else', 'Server Startup Failed'],
    ];
    const page = await boot(ready({ get_desktop_state: 'starting_server' }));
    for (const [category, title] of cases) {
      await emit(page, 'server:startup-failure', {
        category,
        message: 'm',
        guidance: `guidance for ${category}`,
        health_response: { config: { status: 'unhealthy', invalid: 2, missing: 1 } },
      });
      await emit(page, 'desktop:state-changed', { state: 'server_startup_failed' });
      const alert = page.getByTestId('failure-alert');
      await alert.getByRole('heading', { level: 2, name: title }).waitFor();
      const body = await alert.innerText();
      assert.match(body, new RegExp(`guidance for ${category}`));
      assert.match(body, /Config status: unhealthy/);
      assert.match(body, /2 invalid keys/);
      assert.match(body, /1 missing key(?!s)/);
    }
    await screenshot(page, 'startup-failure');
    // Without a record the alert falls back to the last server error.
    await emit(page, 'server:state-changed', { state: 'error', error: 'exit status 3' });
    await emit(page, 'server:startup-failure', null);
    await page.getByTestId('failure-alert').getByRole('heading', { name: 'Server Startup Failed' }).waitFor();
    assert.match(await text(page, 'failure-alert'), /exit status 3/);
    await closePage(page);
  });

  test('a force quit answered success false keeps the failure screen with its message', async () => {
    const page = await boot(
      ready({
        get_desktop_state: 'server_startup_failed',
        get_conflicting_instance: { pid: 4242, alive: true, pid_path: '/p', lock_path: '/l' },
        force_quit_instance: { success: false, pid: 4242, message: 'x', pid_cleaned: false, lock_cleaned: false },
      }),
    );
    await emit(page, 'server:startup-failure', { category: 'instance_already_running', message: 'busy' });
    await page.getByTestId('conflict').waitFor();
    assert.equal(await text(page, 'conflict'), 'Process PID 4242 is running.');
    await page.getByRole('button', { name: 'Force Quit Other Instance' }).click();
    await page.getByText('Kill process 4242 and retry?').waitFor();
    await page.getByRole('button', { name: 'Force Quit & Retry' }).click();
    const warning = page.getByTestId('force-quit-failed');
    await warning.waitFor();
    assert.match(await warning.innerText(), /Force Quit Failed\s+x/);
    assert.deepEqual((await calls(page, 'force_quit_instance')).map((c) => c.args), [{ pid: 4242 }]);
    assert.equal(await page.getByRole('dialog').count(), 0);
    await page.getByTestId('startup-failure').waitFor();
    await screenshot(page, 'force-quit-failed');
    await closePage(page);
  });

  test('Retry restarts the server and View Full Logs reads the server log tail', async () => {
    const page = await boot(
      ready({ get_desktop_state: 'server_startup_failed', read_log_file_tail: LOG_TAIL.answer }),
    );
    await emit(page, 'server:startup-failure', { category: 'process_crashed', logs_path: '/logs/server.log' });
    await page.getByRole('button', { name: 'Retry' }).click();
    await until(async () => (await calls(page, 'restart_server')).length === 1, 'restart_server');
    await page.getByRole('button', { name: 'View Full Logs' }).click();
    const dialog = page.getByRole('dialog', { name: 'Server Logs' });
    await dialog.getByTestId('server-logs').waitFor();
    // Each line of the log on a line of its own.
    assert.equal(await dialog.getByTestId('server-logs').innerText(), LOG_TAIL.answer);
    assert.match(await dialog.innerText(), /Full logs: \/logs\/server.log/);
    assert.deepEqual((await calls(page, 'read_log_file_tail')).map((c) => c.args), [{ filename: LOG_TAIL.filename, lines: LOG_TAIL.lines }]);
    assert.deepEqual(page.consoleErrors, []);
    await screenshot(page, 'server-logs');
    await closePage(page);
  });

  test('shortcuts act outside text fields; Ctrl+, and Ctrl+K also inside them', async () => {
    const page = await boot(ready());
    await page.getByTestId('app').waitFor();
    await page.keyboard.press('Control+3');
    await page.waitForURL(/\/channels$/);
    await page.keyboard.press('Control+n');
    await page.waitForURL(/\/chat\/chat-[0-9a-f-]{36}$/);

    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'composer';
      document.querySelector('[data-testid="content"]').append(input);
    });
    await page.focus('#composer');
    await page.keyboard.press('Control+1');
    await page.keyboard.press('Control+b');
    assert.match(page.url(), /\/chat\/chat-/);
    assert.equal(await page.getByTestId('sidebar').getAttribute('data-collapsed'), 'false');
    await page.keyboard.press('Control+k');
    await page.getByRole('dialog', { name: 'Command palette' }).waitFor();
    await page.keyboard.press('Escape');
    await until(async () => (await page.getByRole('dialog', { name: 'Command palette' }).count()) === 0, 'palette closed');
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'composer2';
      document.querySelector('[data-testid="content"]').append(input);
    });
    await page.focus('#composer2');
    await page.keyboard.press('Control+,');
    await page.waitForURL(/\/settings$/);

    // Ctrl+B outside a field collapses the sidebar, and a reload remembers it.
    await page.locator('body').click({ position: { x: 600, y: 400 } });
    await page.keyboard.press('Control+b');
    assert.equal(await page.getByTestId('sidebar').getAttribute('data-collapsed'), 'true');
    assert.equal(await page.evaluate(() => localStorage.getItem('ot-sidebar-collapsed')), 'true');
    await page.reload();
    await page.getByTestId('app').waitFor();
    assert.equal(await page.getByTestId('sidebar').getAttribute('data-collapsed'), 'true');
    await screenshot(page, 'sidebar-collapsed');
    await closePage(page);
  });

  test('the palette runs the entry under the selection', async () => {
    const page = await boot(ready());
    await page.getByTestId('app').waitFor();
    await page.keyboard.press('Control+k');
    await page.keyboard.type('go to sk');
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/skills$/);
    await page.keyboard.press('Control+k');
    await page.keyboard.type('restart');
    await page.keyboard.press('Enter');
    await until(async () => (await calls(page, 'restart_server')).length === 1, 'restart_server');
    await closePage(page);
  });

  test('connection indicator by server and database state', async () => {
    const cases = [
      // server, database events before, label, colour
      ['initializing', [], 'Connecting...', 'teal'],
      ['starting', [], 'Connecting...', 'teal'],
      ['error', [], 'Reconnecting...', 'warning'],
      ['stopping', [], 'Disconnecting', 'warning'],
      ['stopped', [], 'Disconnected', 'error'],
      ['ready', [{ state: 'ready' }], 'Ready', 'success'],
      ['ready', [{ state: 'error', error: 'boom' }], 'DB Error', 'warning'],
      ['ready', [{ state: 'connecting' }], 'DB Pending', 'warning'],
      ['ready', [{ state: 'ready' }, { state: 'error' }], 'DB Lost', 'error'],
      ['ready', [{ state: 'ready' }, { state: 'connecting' }], 'DB Lost', 'error'],
    ];
    for (const [server, dbEvents, label, color] of cases) {
      // The database poll never answers, so only the events below set the state.
      h.server.setMethod('db.status', { $stall: 'headers' });
      const page = await openPage(h.browser, ready({ get_server_state: 'stopped' }));
      await page.goto(h.ui.url + '/');
      await page.getByTestId('app').waitFor();
      await waitForListeners(page, SHELL_EVENTS);
      await emit(page, 'server:state-changed', { state: server });
      for (const e of dbEvents) await emit(page, 'server:db-state-changed', e);
      const indicator = page.getByTestId('connection-indicator');
      await until(async () => (await indicator.innerText()).trim() === label, `indicator "${label}" for ${server}`);
      assert.equal(await indicator.getAttribute('data-color'), color, `${server} ${JSON.stringify(dbEvents)}`);
      await closePage(page);
    }
  });

  test('the database banner shows only after an earlier connection', async () => {
    // Not on the dashboard, whose own db.status poll would report a connection.
    const page = await boot(ready({ get_server_state: 'starting' }), '/settings');
    await page.getByTestId('app').waitFor();
    await emit(page, 'server:db-state-changed', { state: 'disconnected' });
    await emit(page, 'server:db-state-changed', { state: 'error', error: 'connection refused' });
    assert.equal(await page.getByTestId('db-banner').count(), 0);
    // The poll that a ready state starts never answers, so it cannot undo the error below.
    h.server.setMethod('db.status', { $stall: 'headers' });
    await emit(page, 'server:db-state-changed', { state: 'ready' });
    await emit(page, 'server:db-state-changed', { state: 'error', error: 'dial tcp: connection refused', error_category: 'connection_refused' });
    const banner = page.getByTestId('db-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /Database Unreachable\s+Cannot connect to the database server\./);
    await screenshot(page, 'db-banner');
    await banner.getByRole('button', { name: 'Database Settings' }).click();
    await page.waitForURL(/\/settings\?category=data&section=connection$/);
    await closePage(page);
  });

  test('the port-change banner names the other process and dismisses', async () => {
    const page = await boot(ready());
    await page.getByTestId('app').waitFor();
    await emit(page, 'pg:port-changed', { old_port: 5432, new_port: 5433, conflicting_pid: 9, conflicting_name: '' });
    const banner = page.getByTestId('port-banner');
    await banner.waitFor();
    assert.match(await banner.innerText(), /Database port changed from 5432 to 5433 \(another process was using the original port\)\./);
    await banner.getByRole('button', { name: 'Dismiss' }).click();
    await until(async () => (await banner.count()) === 0, 'banner gone');
    await closePage(page);
  });

  test('the quit dialog ignores Escape while shutting down and cancels otherwise', async () => {
    const page = await boot(ready({ confirm_quit: { pending: true } }));
    await page.getByTestId('app').waitFor();
    await emit(page, 'tray:quit-requested');
    const dialog = page.getByRole('dialog', { name: 'Quit Ostrel I/O?' });
    await dialog.waitFor();
    await dialog.getByText('Server is running').waitFor();
    await page.keyboard.press('Escape');
    await until(async () => (await dialog.count()) === 0, 'dialog closed');
    assert.equal((await calls(page, 'cancel_quit')).length, 1);

    await emit(page, 'tray:quit-requested');
    await dialog.getByRole('button', { name: 'Quit' }).click();
    await dialog.getByRole('button', { name: 'Shutting down...' }).waitFor();
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    assert.equal(await dialog.count(), 1);
    assert.equal((await calls(page, 'cancel_quit')).length, 1);
    await screenshot(page, 'quit-dialog');
    // A failed quit keeps the dialog with the failure's text.
    await page.evaluate(() => window.__settle('confirm_quit', { reject: 'The server would not stop' }));
    await dialog.getByText('The server would not stop').waitFor();
    await dialog.getByRole('button', { name: 'Quit' }).waitFor();
    await closePage(page);
  });

  test('the sidebar marks the active route, opens the palette and shows the managed relay', async () => {
    const page = await boot(ready({ get_relay_mode: 'managed', get_relay_state: { state: 'connecting' } }), '/chat/abc');
    await page.getByTestId('app').waitFor();
    const current = () => page.locator('nav[aria-label="Main navigation"] [aria-current="page"]').getAttribute('data-nav');
    assert.equal(await current(), 'chat');
    const dot = page.getByTestId('relay-dot');
    await dot.waitFor();
    assert.equal(await dot.getAttribute('title'), 'Connecting...');
    await emit(page, 'relay:state-changed', { state: { state: 'error', code: 'CONNECT_FAILED', message: 'no route' } });
    await until(async () => (await dot.getAttribute('title')) === 'no route', 'relay error title');
    await emit(page, 'relay:mode-changed', { mode: 'manual' });
    await until(async () => (await dot.count()) === 0, 'no relay dot in manual mode');

    await page.getByRole('button', { name: /Search\.\.\./ }).click();
    await page.getByRole('dialog', { name: 'Command palette' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('link', { name: /Dashboard/ }).click();
    await page.waitForURL(new RegExp(`^${h.ui.url}/$`));
    assert.equal(await current(), 'dashboard');
    await closePage(page);
  });

  test('tray requests navigate inside the application', async () => {
    const page = await boot(ready());
    await page.getByTestId('app').waitFor();
    await emit(page, 'tray:navigate', '/settings');
    await page.waitForURL(/\/settings$/);
    await emit(page, 'tray:new-chat');
    await page.waitForURL(/\/chat$/);
    await closePage(page);
  });

  test('the account entry signs in and a signed-in user opens the account popover', async () => {
    const page = await boot(
      ready({
        get_auth_state: { status: 'authenticated', user: { id: 'u1', email: 'ada@example.com', relay_subdomain: 'ada' } },
        sign_out: null,
      }),
    );
    await page.getByTestId('app').waitFor();
    const row = page.getByTestId('account-row');
    await row.waitFor();
    assert.match(await row.innerText(), /A\s+ada@example.com/);
    await row.click();
    const popover = page.getByRole('dialog', { name: 'Account' });
    await popover.waitFor();
    await screenshot(page, 'account-popover');
    await popover.getByRole('button', { name: 'Sign Out' }).click();
    await page.getByTestId('sign-in').waitFor();
    assert.equal((await calls(page, 'sign_out')).length, 1);
    await setCommand(page, 'sign_in_start', null);
    await closePage(page);
  });
});
