// The first-run setup against the real server started without a database:
// an external database on the test cluster (its password role), the server's
// temporary workspace, Ollama pointed at the fake model server (which has
// only "qwen3:8b", not the default model), search skipped. The settings are
// then read back from the server.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { calls, readyCommands, waitForListeners } from './support/bridge.mjs';
import { browserSkipReason, closePage, launch, openPage, screenshot, until } from './support/browser.mjs';
import { realServerSkipReason, startRealServer } from './support/real_server.mjs';
import { startUiServer } from './support/ui_server.mjs';

const skip = browserSkipReason() ?? realServerSkipReason();

describe('first-run setup against the real server', { skip: skip ?? false }, () => {
  const h = {};
  before(async () => {
    h.browser = await launch();
    h.ui = await startUiServer();
    h.server = await startRealServer({ connect: false, rules: () => [{ when: {}, reply: { text: 'ok' } }], models: ['qwen3:8b'] });
  });
  after(async () => {
    await h.browser?.close();
    await h.ui?.close();
    await h.server?.close();
  });

  test('an external database, a workspace, Ollama and no search end in a configured server', { timeout: 300_000 }, async (t) => {
    t.after(() => {
      if (process.env.OSTREL_UI_REAL_SERVER_LOG === '1') console.log(h.server.output());
    });
    const page = await openPage(h.browser, {
      ...readyCommands(h.server.url, h.server.token),
      get_desktop_state: 'waiting_for_database',
      load_saved_db_credentials: null,
      save_db_credentials_cmd: null,
      confirm_db_connected: null,
      write_pg_state: null,
      validate_directory: null,
    });
    await page.goto(h.ui.url + '/');
    await waitForListeners(page, ['desktop:state-changed']);
    const button = (name) => page.getByRole('button', { name, exact: true });
    const step = (n) => page.locator(`[data-testid=setup-step][data-step="${n}"]`);

    await button('Get Started').click();
    await page.getByRole('radio', { name: /I have my own database/ }).click();
    const form = page.getByTestId('external-form');
    const db = h.server.database;
    for (const [label, value] of [['Host', db.host], ['Port', String(db.port)], ['Database', db.database], ['User', db.user], ['Password', db.password]]) {
      await form.getByLabel(label, { exact: true }).fill(value);
    }
    await button('Verify & Connect').click();
    await button('Continue').waitFor({ timeout: 120_000 });
    assert.match(await form.getByTestId('db-test-summary').innerText(), /^PostgreSQL \d+/);
    await screenshot(page, 'real-setup-1-database');
    await button('Continue').click();

    await step(2).waitFor();
    await until(async () => (await page.getByLabel('Change location').inputValue()) === h.server.workspace, 'the server workspace');
    await button('Verify').click();
    await page.getByText('Workspace verified').waitFor();
    await screenshot(page, 'real-setup-2-workspace');
    await button('Continue').click();

    await step(3).waitFor();
    await page.getByRole('radio', { name: /^Ollama/ }).click();
    await page.getByLabel('Base URL').fill(h.server.fakeBaseUrl);
    await button('Verify').click();
    await page.getByText('Connected to Ollama (qwen3:8b)').waitFor({ timeout: 60_000 });
    await screenshot(page, 'real-setup-3-provider');
    await button('Continue').click();

    await step(4).waitFor();
    await button('Skip for now').click();
    await page.getByTestId('setup-finish').waitFor();
    await screenshot(page, 'real-setup-5-finish');
    await until(async () => (await calls(page, 'confirm_db_connected')).length === 1, 'the setup completes by itself', 15_000);
    assert.equal(await page.evaluate(() => localStorage.getItem('ot-onboarding-complete')), 'true');

    const value = async (key) => (await h.server.rpc('config.get', { key })).item.effective_value;
    assert.equal(await value('paths.workspace'), h.server.workspace);
    assert.equal(await value('llm.provider'), 'ollama');
    assert.equal(await value('llm.ollama.base_url'), h.server.fakeBaseUrl);
    assert.equal(await value('llm.ollama.model'), 'qwen3:8b', 'the model the Ollama has is the one saved');
    assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), []);
    await closePage(page);
  });

  test('the Ollama card in Settings says when the instance lacks the stored model, and saves the one it tested', { timeout: 180_000 }, async () => {
    if ((await h.server.rpc('db.status')).state !== 'ready') {
      const set = await h.server.rpc('db.set', h.server.database);
      assert.equal(set.state, 'ready', JSON.stringify(set));
    }
    // A model chosen earlier that this Ollama has never pulled.
    await h.server.rpc('config.set', { key: 'llm.ollama.model', value: 'llama3.2' });
    const page = await openPage(h.browser, readyCommands(h.server.url, h.server.token));
    await page.goto(h.ui.url + '/settings?category=providers');
    await waitForListeners(page, ['desktop:state-changed']);
    await page.getByRole('tab', { name: 'Ollama' }).click();
    const ollama = page.getByTestId('provider-ollama');
    const model = ollama.getByRole('combobox', { name: 'Model' });
    await until(async () => /Llama 3\.2/.test(await model.innerText()), 'the stored model');
    const result = ollama.getByTestId('test-result');
    await ollama.getByRole('button', { name: 'Test connection' }).click();
    await result.waitFor({ timeout: 60_000 });
    assert.match(await result.innerText(), /^Model not found\s+This Ollama has no llama3\.2; the test used qwen3:8b\./);
    await screenshot(page, 'real-settings-ollama-missing');

    await result.getByRole('button', { name: 'Use qwen3:8b' }).click();
    assert.match(await model.innerText(), /Qwen 3 8B/);
    await ollama.getByRole('button', { name: 'Save changes' }).click();
    const value = async (key) => (await h.server.rpc('config.get', { key })).item.effective_value;
    await until(async () => (await value('llm.ollama.model')) === 'qwen3:8b' && (await value('llm.ollama.base_url')) === h.server.fakeBaseUrl,
      'the tested model saved', 30_000);
    await ollama.getByRole('button', { name: 'Test connection' }).click();
    await until(async () => /^Connected/.test(await result.innerText().catch(() => '')), 'the saved model connects', 60_000);
    await closePage(page);
  });
});

// The real server told to run the built-in database from a directory without
// PostgreSQL's programs: its preparation fails at start, and the first-run
// setup's storage step must show why instead of going on.
describe('first-run setup against a real server whose built-in database failed', { skip: skip ?? false }, () => {
  const h = {};
  before(async () => {
    h.browser = await launch();
    h.ui = await startUiServer();
    h.pgHome = mkdtempSync(join(tmpdir(), 'ostrel-ui-no-pg-'));
    h.server = await startRealServer({
      connect: false,
      rules: () => [{ when: {}, reply: { text: 'ok' } }],
      env: { OSTREL_IO_PG_MANAGED: 'true', OSTREL_IO_PG_HOME: h.pgHome },
    });
  });
  after(async () => {
    await h.browser?.close();
    await h.ui?.close();
    await h.server?.close();
    if (h.pgHome) rmSync(h.pgHome, { recursive: true, force: true });
  });

  test('the storage step shows the cause, a start again fails with it, and the setup stays on the step', { timeout: 180_000 }, async () => {
    const status = await h.server.rpc('db.status');
    assert.equal(status.state, 'error', JSON.stringify(status));
    const local = await h.server.rpc('db.local.status');
    assert.ok(local.error, JSON.stringify(local));

    const page = await openPage(h.browser, {
      ...readyCommands(h.server.url, h.server.token),
      get_desktop_state: 'waiting_for_database',
      read_pg_state: { mode: 'managed' },
      write_pg_state: null,
    });
    await page.goto(h.ui.url + '/');
    await waitForListeners(page, ['desktop:state-changed']);
    await page.getByRole('button', { name: 'Get Started', exact: true }).click();
    const stepOne = page.locator('[data-testid=setup-step][data-step="1"]');
    const failure = stepOne.getByTestId('managed-failure');
    await until(async () => (await failure.innerText().catch(() => '')) === `Built-in storage could not be started: ${local.error}`,
      'the built-in database\'s own error on the step');
    await screenshot(page, 'real-setup-1-built-in-failed');

    await page.getByRole('button', { name: 'Try Again', exact: true }).click();
    await until(async () => (await calls(page, 'write_pg_state')).length === 1 && (await page.getByRole('button', { name: 'Try Again', exact: true }).count()) === 1,
      'the start again answered', 60_000);
    assert.equal(await stepOne.count(), 1, 'still on the storage step');
    assert.match(await failure.innerText(), /^Built-in storage could not be started: \S/);
    assert.equal((await h.server.rpc('db.status')).state, 'error');
    await closePage(page);
  });
});
