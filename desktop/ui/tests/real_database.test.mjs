// Leaving and losing the database against the real server on a fresh test
// database: a disconnect the server refuses is shown as refused and changes
// nothing, and a page left without its database loads again once the server
// has it back, with no word from the desktop.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { calls } from './support/bridge.mjs';
import { browserSkipReason, closePage, launch, screenshot, until } from './support/browser.mjs';
import { openOnServer } from './support/pages.mjs';
import { realServerSkipReason, startRealServer } from './support/real_server.mjs';
import { startUiServer } from './support/ui_server.mjs';

const skip = browserSkipReason() ?? realServerSkipReason();

// Plugins that ignore "shutdown": the server waits its shutdown time for each
// one before it kills it, and stops them one after the other, so a few of
// them hold a disconnect's teardown for longer than the server lets another
// disconnect wait for it.
const PLUGINS = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'testing', 'plugins');
const STUBBORN_COUNT = 4;
const REFUSED = 'the services of the previous connection are still stopping; try again';
const SAVED = { host: 'db.example', port: 5432, database: 'ostrel', user: 'u', password: 'p', sslmode: 'disable' };

describe('the database against the real server', { skip: skip ?? false }, () => {
  const h = {};
  before(async () => {
    h.browser = await launch();
    h.ui = await startUiServer();
    h.server = await startRealServer({
      rules: () => [{ when: {}, reply: { text: 'ok' } }],
      prepare: (workspace) => {
        for (let i = 0; i < STUBBORN_COUNT; i++) {
          const dir = join(workspace, '.plugins', `stubborn${i}`);
          mkdirSync(dir, { recursive: true });
          for (const file of ['stubborn.py', 'echo.py']) copyFileSync(join(PLUGINS, file), join(dir, file));
          writeFileSync(join(dir, 'plugin.json'), JSON.stringify({
            name: `stubborn${i}`, version: '1.0.0', description: 'Ignores shutdown', interpreter: 'python3', main: 'stubborn.py',
            capabilities: { tools: [{ name: 'wait', description: 'waits' }] },
          }));
        }
      },
    });
    const e = process.env;
    h.connect = { host: e.OSTREL_TEST_PG_HOST, port: Number(e.OSTREL_TEST_PG_PORT), database: h.server.database, user: e.OSTREL_TEST_PG_USER };
  });
  after(async () => {
    await h.browser?.close();
    await h.ui?.close();
    await h.server?.close();
  });

  const open = (path, extra) => openOnServer(h, path, extra);
  async function connected() {
    const st = await h.server.rpc('db.status');
    if (st.state === 'ready') return;
    const set = await h.server.rpc('db.set', h.connect);
    assert.equal(set.state, 'ready', JSON.stringify(set));
  }

  test('a disconnect the server refuses is shown, changes nothing, and goes through on a later try', { timeout: 180_000 }, async () => {
    await connected();
    for (const p of (await h.server.rpc('plugin.list')).plugins) {
      await h.server.rpc('plugin.approve', { name: p.name, code_hash: p.code_hash });
      await h.server.rpc('plugin.start', { name: p.name });
    }
    const page = await open('/settings?category=data', {
      read_pg_state: { mode: 'external' }, load_saved_db_credentials: SAVED,
      delete_saved_db_credentials: null, confirm_db_disconnected: null,
    });
    const region = page.getByRole('region', { name: 'Data settings' });
    await until(async () => /Credentials saved/.test(await region.innerText()), 'credentials badge', 30_000);

    // Another disconnect is tearing the services down, held by the plugins.
    const first = h.server.rawRpc('db.unset');
    await until(async () => (await h.server.rpc('db.status')).state === 'disconnected', 'the first disconnect under way', 30_000);
    await region.getByRole('button', { name: 'Disconnect Database' }).click();
    const dialog = page.getByTestId('leave-dialog');
    await dialog.getByRole('button', { name: 'Disconnect', exact: true }).click();
    await dialog.getByTestId('leave-error').waitFor({ timeout: 40_000 });
    assert.equal(await dialog.getByTestId('leave-error').innerText(), REFUSED);
    assert.deepEqual((await calls(page)).map((c) => c.cmd).filter((c) => c === 'delete_saved_db_credentials' || c === 'confirm_db_disconnected'), [],
      'the credentials are kept and the desktop is told nothing');
    await screenshot(page, 'real-data-disconnect-refused');

    // Once the teardown is over, the same dialog disconnects.
    assert.deepEqual((await first).result, { state: 'disconnected' });
    await dialog.getByRole('button', { name: 'Disconnect', exact: true }).click();
    await until(async () => (await calls(page, 'confirm_db_disconnected')).length === 1, 'confirm_db_disconnected', 30_000);
    assert.equal((await calls(page, 'delete_saved_db_credentials')).length, 1);
    await closePage(page);
  });

  test('a page left on "Database Unavailable" loads again once the server has its database back', { timeout: 120_000 }, async () => {
    await connected();
    await h.server.rpc('db.unset');
    // The desktop saw none of it: as far as it knows the database is ready.
    const page = await open('/memory');
    const notice = page.getByRole('heading', { name: 'Database Unavailable' });
    await notice.waitFor({ timeout: 30_000 });
    await screenshot(page, 'real-memory-db-unavailable');
    await connected();
    await notice.waitFor({ state: 'detached', timeout: 30_000 });
    await page.getByText('No memories yet').waitFor();
    await closePage(page);
  });
});
