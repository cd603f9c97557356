// The settings data section in the real build against the fake server and
// bridge: where the data lives, leaving the database, and the system reset.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls } from './support/bridge.mjs';
import { closePage, screenshot, until } from './support/browser.mjs';
import { deferred, openRoute, paramsOf } from './support/pages.mjs';
import { browserSuite } from './support/suite.mjs';

browserSuite('settings data section', {}, (h) => {
  async function open({ mode = 'managed', db = { state: 'ready', host: 'localhost', database: 'ostrel', port: 5433, server_version: '17.2' }, extra = {}, methods = {} } = {}) {
    const page = await openRoute(h, '/settings?category=data', {
      methods: { 'db.local.status': { running: true, port: 5433, version: '17.2' }, ...methods },
      extra: { read_pg_state: mode ? { mode } : null, load_saved_db_credentials: null, confirm_db_disconnected: null,
        write_pg_state: null, delete_saved_db_credentials: null, system_reset_cleanup: null, ...extra },
    });
    h.server.setMethod('db.status', db);
    await page.reload();
    await page.getByRole('heading', { name: 'Data Storage' }).waitFor();
    return page;
  }
  const region = (page) => page.getByRole('region', { name: 'Data settings' });

  test('the storage rows follow the mode and the built-in database state', async () => {
    let page = await open();
    await until(async () => (await page.getByTestId('data-status').innerText()) === 'Connected', 'Connected');
    assert.match(await region(page).innerText(), /Built-in[\s\S]*PostgreSQL 17\.2[\s\S]*Port\s+5433/);
    assert.match(await region(page).innerText(), /stored locally on this computer using the built-in database/);
    await screenshot(page, 'settings-data-managed');
    await closePage(page);

    page = await open({ db: { state: 'disconnected' }, methods: { 'db.local.status': { running: false, port: 5433 } } });
    await until(async () => (await page.getByTestId('data-status').innerText()) === 'Stopped', 'Stopped');
    await closePage(page);

    page = await open({ mode: 'external', extra: { load_saved_db_credentials: { host: 'db', port: 5432, database: 'ostrel', user: 'u', password: 'p', sslmode: 'disable' } } });
    await page.getByTestId('data-database').waitFor();
    const text = await region(page).innerText();
    assert.match(text, /External/);
    assert.match(text, /Host\s+localhost:5433/);
    await until(async () => /System keyring\s+Credentials saved/.test(await region(page).innerText()), 'credentials badge');
    await page.getByRole('button', { name: 'Disconnect Database' }).click();
    const dialog = page.getByTestId('leave-dialog');
    assert.match(await dialog.innerText(), /This will disconnect from ostrel and stop all running services\./);
    assert.match(await dialog.innerText(), /Saved credentials will be removed from the system keyring/);
    await screenshot(page, 'settings-data-disconnect');
    await closePage(page);
  });

  // The section reads these on its own while it opens; they change nothing.
  const READS = new Set(['db.status', 'db.local.status']);

  // db.unset answers a refusal as a result with an error, and db.local.stop
  // a failed stop as {ok: false, error}, as the server does.
  const REFUSED = 'the services of the previous connection are still stopping; try again';
  const SAVED = { host: 'db', port: 5432, database: 'ostrel', user: 'u', password: 'p', sslmode: 'disable' };
  const CHANGES = ['write_pg_state', 'delete_saved_db_credentials', 'confirm_db_disconnected'];

  test('a refused disconnect is shown and changes nothing, in either mode', async () => {
    for (const c of [
      { mode: 'managed', button: 'Switch to External Database', confirm: 'Switch' },
      { mode: 'external', button: 'Disconnect Database', confirm: 'Disconnect' },
    ]) {
      h.server.setMethod('db.unset', { state: 'error', error: REFUSED });
      h.server.setMethod('db.local.stop', { ok: true });
      const page = await open({ mode: c.mode, extra: { load_saved_db_credentials: SAVED } });
      await until(async () => /Credentials saved/.test(await region(page).innerText()) || c.mode === 'managed', `${c.mode}: credentials badge`);
      const mark = h.server.calls.length;
      await region(page).getByRole('button', { name: c.button }).click();
      const dialog = page.getByTestId('leave-dialog');
      await dialog.getByRole('button', { name: c.confirm, exact: true }).click();
      await dialog.getByTestId('leave-error').waitFor();
      assert.equal(await dialog.getByTestId('leave-error').innerText(), REFUSED, c.mode);
      assert.equal(await dialog.getByRole('button', { name: c.confirm, exact: true }).isEnabled(), true, `${c.mode}: the dialog stays, ready for another try`);
      assert.deepEqual(h.server.calls.slice(mark).map((x) => x.method).filter((m) => m.startsWith('db.') && !READS.has(m)), ['db.unset'], c.mode);
      assert.deepEqual((await calls(page)).map((x) => x.cmd).filter((x) => CHANGES.includes(x)), [], `${c.mode}: the desktop is told nothing`);
      if (c.mode === 'managed') await screenshot(page, 'settings-data-switch-refused');
      await closePage(page);
    }
  });

  test('switching away from the built-in database goes in order, past a failed stop', async () => {
    const stop = deferred();
    h.server.setMethod('db.unset', { state: 'disconnected' });
    h.server.setMethod('db.local.stop', stop.entry);
    const page = await open();
    const mark = h.server.calls.length;
    await region(page).getByRole('button', { name: 'Switch to External Database' }).click();
    const dialog = page.getByTestId('leave-dialog');
    await screenshot(page, 'settings-data-switch');
    await dialog.getByRole('button', { name: 'Switch', exact: true }).click();
    await until(() => paramsOf(h, 'db.local.stop', mark).length === 1, 'db.local.stop');
    assert.equal((await calls(page, 'write_pg_state')).length, 0, 'the state is written after the stop');
    // The server has let go already: a stop that fails does not hold the switch up.
    stop.release({ ok: false, error: 'pg_ctl stop: the postmaster is still running' });
    await until(async () => (await calls(page, 'confirm_db_disconnected')).length === 1, 'confirm_db_disconnected');
    assert.deepEqual(h.server.calls.slice(mark).map((c) => c.method).filter((m) => m === 'db.unset' || m === 'db.local.stop'), ['db.unset', 'db.local.stop']);
    const bridge = (await calls(page)).map((c) => c.cmd).filter((c) => c === 'write_pg_state' || c === 'confirm_db_disconnected');
    assert.deepEqual(bridge, ['write_pg_state', 'confirm_db_disconnected']);
    assert.deepEqual((await calls(page, 'write_pg_state'))[0].args, { mode: 'external' });
    await closePage(page);

    // A desktop refusal shows its own text, not the generic one.
    h.server.setMethod('db.local.stop', { ok: true });
    const refused = await open({ extra: { write_pg_state: { reject: { type: 'ConfigError', data: { msg: 'Failed to resolve app data dir: no home' } } } } });
    await region(refused).getByRole('button', { name: 'Switch to External Database' }).click();
    await refused.getByTestId('leave-dialog').getByRole('button', { name: 'Switch', exact: true }).click();
    await until(async () => (await refused.getByTestId('leave-error').count()) === 1
      && (await refused.getByTestId('leave-error').innerText()) === 'Failed to resolve app data dir: no home', 'the refusal text');
    await closePage(refused);
  });

  test('a disconnect from an external database removes the saved credentials, then tells the desktop', async () => {
    h.server.setMethod('db.unset', { state: 'disconnected' });
    const page = await open({ mode: 'external', extra: { load_saved_db_credentials: SAVED } });
    await until(async () => /Credentials saved/.test(await region(page).innerText()), 'credentials badge');
    await region(page).getByRole('button', { name: 'Disconnect Database' }).click();
    await page.getByTestId('leave-dialog').getByRole('button', { name: 'Disconnect', exact: true }).click();
    await until(async () => (await calls(page, 'confirm_db_disconnected')).length === 1, 'confirm_db_disconnected');
    assert.deepEqual((await calls(page)).map((x) => x.cmd).filter((x) => CHANGES.includes(x)), ['delete_saved_db_credentials', 'confirm_db_disconnected']);
    await until(async () => (await page.getByTestId('leave-dialog').count()) === 0, 'the dialog closes');
    await closePage(page);
  });

  test('the reset asks for the shown code, refuses a paste, and clears every ot- key', async () => {
    h.server.setMethod('system.reset.initiate', { code: 'ABCDEF', expires_at: '2030-01-01T00:00:00Z', database: 'ostrel' });
    h.server.setMethod('system.reset.confirm', { state: 'reset_complete', database: 'ostrel' });
    const page = await open();
    await page.evaluate(() => {
      localStorage.setItem('ot-onboarding-complete', 'true');
      localStorage.setItem('ot-pref-reduceMotion', 'true');
      localStorage.setItem('other-key', 'kept');
    });
    const mark = h.server.calls.length;
    await region(page).getByRole('button', { name: 'Reset Everything' }).click();
    const dialog = page.getByTestId('reset-dialog');
    await screenshot(page, 'settings-reset-warning');
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await dialog.getByTestId('reset-code').waitFor();
    assert.equal((await dialog.getByTestId('reset-code').innerText()).replace(/\s+/g, ''), 'ABC-DEF');
    assert.equal(paramsOf(h, 'system.reset.initiate', mark).length, 1);
    const input = dialog.getByTestId('reset-input');
    const confirm = dialog.getByRole('button', { name: 'Reset Everything' });
    assert.equal(await input.getAttribute('maxlength'), '7');

    await input.focus();
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'ABCDEF');
      document.querySelector('[data-testid=reset-input]').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    assert.equal(await input.inputValue(), '', 'a paste does nothing');
    assert.equal(await confirm.isEnabled(), false);
    await input.pressSequentially('abc-de');
    assert.equal(await confirm.isEnabled(), false);
    await input.pressSequentially('f');
    assert.equal(await confirm.isEnabled(), true, 'abc-def matches ABCDEF');
    await screenshot(page, 'settings-reset-code');
    await confirm.click();
    await dialog.getByText('Your system has been reset. The app will reload to start fresh.').waitFor();
    await screenshot(page, 'settings-reset-done');
    assert.deepEqual(paramsOf(h, 'system.reset.confirm', mark), [{ code: 'ABCDEF' }]);
    await until(async () => (await calls(page, 'system_reset_cleanup')).length === 1, 'system_reset_cleanup');
    const keys = await page.evaluate(() => Object.keys(localStorage));
    assert.deepEqual(keys.filter((k) => k.startsWith('ot-')), []);
    assert.ok(keys.includes('other-key'));
    assert.equal((await calls(page, 'delete_saved_db_credentials')).length, 0, 'no saved credentials, nothing deleted');
    await closePage(page);
  });

  test('a refused confirmation ends in the error step; a failed initiation stays on the warning', async () => {
    h.server.setMethod('system.reset.initiate', { $error: { code: -32000, message: 'reset unavailable' } });
    const page = await open();
    await region(page).getByRole('button', { name: 'Reset Everything' }).click();
    const dialog = page.getByTestId('reset-dialog');
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await dialog.getByTestId('reset-error').waitFor();
    assert.equal(await dialog.getByTestId('reset-error').innerText(), 'reset unavailable');
    assert.equal(await dialog.locator('[data-step]').getAttribute('data-step'), 'warning');

    h.server.setMethod('system.reset.initiate', { code: 'XYZ123', database: 'ostrel' });
    h.server.setMethod('system.reset.confirm', { $error: { code: -32000, message: 'incorrect confirmation code' } });
    await dialog.getByRole('button', { name: 'Continue' }).click();
    await dialog.getByTestId('reset-input').fill('xyz123');
    await dialog.getByRole('button', { name: 'Reset Everything' }).click();
    await dialog.getByText('The server may be in an inconsistent state. Try restarting the app.').waitFor();
    assert.match(await dialog.innerText(), /incorrect confirmation code/);
    await screenshot(page, 'settings-reset-error');
    assert.equal((await calls(page, 'system_reset_cleanup')).length, 0);
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await until(async () => (await dialog.count()) === 0, 'closed');
    await closePage(page);
  });
});
