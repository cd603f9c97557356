// The first-run setup in the real build, with a fake bridge and a fake server
// that answers -32001 (no database) until db.set connects one.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls, emit, readyCommands, setCommand, waitForListeners } from './support/bridge.mjs';
import { closePage, openPage, pauseClock, screenshot, until } from './support/browser.mjs';
import { browserSuite } from './support/suite.mjs';

const SHELL_EVENTS = ['desktop:state-changed', 'server:db-state-changed', 'pg:starting', 'pg:start-failed'];

browserSuite('first-run setup', {}, (h) => {
  const table = (extra = {}) => ({
    ...readyCommands(h.server.url, h.server.token),
    get_desktop_state: 'waiting_for_database',
    read_pg_state: null,
    load_saved_db_credentials: null,
    save_db_credentials_cmd: null,
    confirm_db_connected: null,
    write_pg_state: null,
    validate_directory: null,
    'plugin:dialog|open': '/picked/dir',
    'plugin:opener|reveal_item_in_dir': null,
    ...extra,
  });
  /** A server without a database: db.set connects one; config.set_many answers `setMany` once connected. */
  function serverWithoutDatabase({ setMany = { ok: true, count: 1 } } = {}) {
    h.server.setDatabaseReady(false);
    h.server.setMethod('db.status', () => (connected ? { state: 'ready', server_version: '17.4' } : { state: 'disconnected' }));
    h.server.setMethod('db.test', { ok: true, server_version: '17.4', has_pgvector: true, latency: '2ms' });
    let connected = false;
    h.server.setMethod('db.set', () => {
      connected = true;
      h.server.setDatabaseReady(true);
      return { state: 'ready', server_version: '17.4' };
    });
    h.server.setMethod('db.unset', { state: 'disconnected' });
    // A server started without the built-in database has no local methods.
    for (const m of ['db.local.status', 'db.local.start']) h.server.setMethod(m, { $error: { code: -32603, message: 'managed database not configured' } });
    h.server.setMethod('server.info', { workspace_dir: '/srv/workspace' });
    h.server.setMethod('llm.test', { ok: true, model: 'llama3.2', latency_ms: 5 });
    h.server.setMethod('config.set_many', setMany);
    h.server.setMethod('config.list', { items: [] });
  }
  async function boot(extra, { clock = false } = {}) {
    const page = await openPage(h.browser, table(extra), { clock });
    if (clock) await pauseClock(page);
    await page.goto(h.ui.url + '/');
    await waitForListeners(page, SHELL_EVENTS);
    await page.getByTestId('setup-welcome').waitFor();
    page.from = h.server.calls.length;
    page.sent = (method) => h.server.calls.slice(page.from).filter((c) => c.method === method).map((c) => c.params);
    return page;
  }
  const step = (page, n) => page.locator(`[data-testid=setup-step][data-step="${n}"]`);
  const primary = (page, name) => page.getByRole('button', { name, exact: true });
  const dots = (page) => page.getByTestId('setup-dots').locator('[data-dot]').evaluateAll((els) => els.map((e) => e.dataset.dot));

  /** Welcome → built-in storage → workspace verified twice → Ollama verified → search skipped. */
  async function managedSteps(page) {
    await screenshot(page, 'setup-0-welcome');
    await primary(page, 'Get Started').click();
    await step(page, 1).waitFor();
    assert.deepEqual(await dots(page), ['active', 'todo', 'todo', 'todo']);
    const storage = await step(page, 1).innerText();
    assert.match(storage, /is stored securely on this computer\./);
    assert.match(storage, /Your data stays on this computer\./);
    await screenshot(page, 'setup-1-database');
    await primary(page, 'Continue').click();
    await step(page, 2).waitFor();
    assert.deepEqual(await dots(page), ['done', 'active', 'todo', 'todo']);
    assert.deepEqual((await calls(page, 'write_pg_state')).map((c) => c.args), [{ mode: 'managed' }]);
    assert.equal(page.sent('db.local.start').length, 0, 'nothing to start before the server has the built-in database');

    const path = page.getByLabel('Change location');
    await until(async () => (await path.inputValue()) === '/srv/workspace', 'the server workspace in the field');
    assert.equal(await page.getByTestId('current-workspace').innerText(), '/srv/workspace');
    await page.getByRole('button', { name: 'Open in the file manager' }).click();
    await until(async () => (await calls(page, 'plugin:opener|reveal_item_in_dir')).length === 1, 'the workspace revealed');
    await primary(page, 'Verify').click();
    await page.getByText('Workspace verified').waitFor();
    // A second path replaces the pending one.
    await path.fill('  /srv/other  ');
    await primary(page, 'Verify').click();
    await page.getByText('Workspace verified').waitFor();
    assert.equal(await page.getByTestId('current-workspace').innerText(), '/srv/other');
    assert.deepEqual((await calls(page, 'validate_directory')).map((c) => c.args), [{ path: '/srv/workspace' }, { path: '/srv/other' }]);
    assert.deepEqual(page.sent('config.set_many'), [
      { items: [{ key: 'paths.workspace', value: '/srv/workspace' }] },
      { items: [{ key: 'paths.workspace', value: '/srv/other' }] },
    ]);
    await screenshot(page, 'setup-2-workspace');
    await primary(page, 'Continue').click();

    await step(page, 3).waitFor();
    // A typed Anthropic key picks Anthropic, not OpenAI.
    await page.getByLabel('API Key', { exact: true }).fill('sk-ant-api03-abc');
    const radio = (name) => page.getByRole('radiogroup', { name: 'AI Provider' }).getByRole('radio', { name: new RegExp(`^${name}`) });
    assert.equal(await radio('Anthropic').getAttribute('aria-checked'), 'true');
    assert.equal(await radio('OpenAI').getAttribute('aria-checked'), 'false');
    // Arrow keys move the choice, wrapping around.
    await radio('Anthropic').press('ArrowLeft');
    assert.equal(await radio('Ollama').getAttribute('aria-checked'), 'true');
    assert.equal(await page.getByLabel('Base URL').inputValue(), 'http://localhost:11434');
    await page.getByLabel('Base URL').fill('');
    await screenshot(page, 'setup-3-provider');
    // This Ollama lacks the default model: it refuses it as Ollama does, and
    // the model the person names is sent; the server tests the one the Ollama
    // has and reports it, and that one is shown and saved.
    h.server.setMethod('llm.test', (p) =>
      p.model === 'llama3.2' ? { ok: false, error: `model "${p.model}" not found, try pulling it first` } : { ok: true, model: 'qwen3:8b', latency_ms: 5 });
    await primary(page, 'Verify').click();
    await until(async () => (await page.getByTestId('step-error').count()) === 1, 'the refusal');
    assert.equal(await page.getByTestId('step-error').innerText(), 'model "llama3.2" not found, try pulling it first');
    await page.getByLabel('Model', { exact: true }).fill('qwen3');
    assert.equal(await page.getByTestId('step-error').count(), 0, 'the refusal goes with the edit');
    await primary(page, 'Verify').click();
    await page.getByText('Connected to Ollama (qwen3:8b)').waitFor();
    assert.equal(await page.getByLabel('Model', { exact: true }).inputValue(), 'qwen3:8b');
    assert.deepEqual(page.sent('llm.test'), [
      { provider: 'ollama', model: 'llama3.2', base_url: 'http://localhost:11434' },
      { provider: 'ollama', model: 'qwen3', base_url: 'http://localhost:11434' },
    ]);
    await primary(page, 'Continue').click();

    await step(page, 4).waitFor();
    await screenshot(page, 'setup-4-search');
    await primary(page, 'Skip for now').click();
  }
  const PENDING = [
    { key: 'paths.workspace', value: '/srv/other' },
    { key: 'llm.provider', value: 'ollama' },
    { key: 'llm.ollama.base_url', value: 'http://localhost:11434' },
    { key: 'llm.ollama.model', value: 'qwen3:8b' },
  ];

  test('built-in storage: settings wait for the database and are written once it is ready', async () => {
    serverWithoutDatabase();
    const page = await boot({}, { clock: true });
    await managedSteps(page);
    const finish = page.getByTestId('setup-finish');
    await finish.waitFor();
    assert.equal(await finish.getAttribute('data-view'), 'preparing');
    const text = await finish.innerText();
    assert.match(text, /AI provider connected\s+ollama/);
    assert.match(text, /Search skipped\s+Skipped/);
    await emit(page, 'pg:starting', {});
    await finish.getByTestId('finish-phase').getByText('Starting database...').waitFor();
    await screenshot(page, 'setup-5-preparing');
    assert.equal((await calls(page, 'restart_server')).length, 1);
    // The restart takes the desktop through starting the server and back to
    // waiting for the database: the setup stays where it is, with what it holds.
    await emit(page, 'desktop:state-changed', { state: 'starting_server', previous_state: 'waiting_for_database' });
    await emit(page, 'desktop:state-changed', { state: 'waiting_for_database', previous_state: 'starting_server' });
    assert.equal(await page.getByTestId('setup-welcome').count(), 0, 'the setup did not start over');
    assert.equal(await finish.getAttribute('data-view'), 'preparing');
    // Two workspace saves and the provider's, all refused for want of a database.
    assert.equal(page.sent('config.set_many').length, 3, 'nothing flushed before the database is there');

    h.server.setDatabaseReady(true);
    h.server.setMethod('db.status', { state: 'ready', server_version: '17.4' });
    await emit(page, 'server:db-state-changed', { state: 'ready', server_version: '17.4' });
    await until(async () => (await finish.getAttribute('data-view')) === 'complete', 'the completion view');
    await page.clock.runFor(799);
    assert.equal(page.sent('config.set_many').length, 3, 'not before 800 ms');
    await page.clock.runFor(1);
    await until(async () => (await calls(page, 'confirm_db_connected')).length === 1, 'confirm_db_connected');
    assert.deepEqual(page.sent('config.set_many').slice(3), [{ items: PENDING }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('ot-onboarding-complete')), 'true');
    assert.equal((await calls(page, 'restart_server')).length, 1);
    await screenshot(page, 'setup-5-complete');
    await closePage(page);
  });

  test('a refused flush keeps the settings, does not complete, and a retry that succeeds does', async () => {
    serverWithoutDatabase();
    const page = await boot({}, { clock: true });
    await managedSteps(page);
    h.server.setMethod('config.set_many', { $error: { code: -32000, message: 'failed to set configuration' } });
    h.server.setDatabaseReady(true);
    h.server.setMethod('db.status', { state: 'ready', server_version: '17.4' });
    await emit(page, 'server:db-state-changed', { state: 'ready', server_version: '17.4' });
    await page.getByTestId('setup-finish').and(page.locator('[data-view=complete]')).waitFor();
    await page.clock.runFor(800);
    const error = page.getByTestId('flush-error');
    await error.waitFor();
    const text = await error.innerText();
    assert.match(text, /Some settings could not be saved: failed to set configuration/);
    for (const { key } of PENDING) assert.match(text, new RegExp(key.replaceAll('.', '\\.')));
    // The automatic completion stopped with the failure.
    await page.clock.runFor(5000);
    assert.equal((await calls(page, 'confirm_db_connected')).length, 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('ot-onboarding-complete')), null);
    assert.equal(page.sent('config.set_many').length, 4);
    await screenshot(page, 'setup-5-flush-refused');

    h.server.setMethod('config.set_many', { ok: true, count: 3 });
    await primary(page, 'Start Chatting').click();
    await until(async () => (await calls(page, 'confirm_db_connected')).length === 1, 'confirm_db_connected');
    assert.deepEqual(page.sent('config.set_many').at(-1), { items: PENDING });
    assert.equal(await page.evaluate(() => localStorage.getItem('ot-onboarding-complete')), 'true');
    await closePage(page);
  });

  test('an external database while the server still holds another one: a refused disconnect is shown, and nothing connects', async () => {
    serverWithoutDatabase();
    const refusal = 'the services of the previous connection are still stopping; try again';
    h.server.setMethod('db.status', { state: 'ready', server_version: '17.4' });
    h.server.setMethod('db.unset', { state: 'ready', error: refusal });
    const page = await boot({});
    await primary(page, 'Get Started').click();
    await page.getByRole('radio', { name: /I have my own database/ }).click();
    const form = page.getByTestId('external-form');
    await form.getByLabel('Password', { exact: true }).fill('pw');
    await primary(page, 'Verify & Connect').click();
    await form.getByTestId('db-form-error').waitFor();
    assert.equal(await form.getByTestId('db-form-error').innerText(), refusal);
    assert.deepEqual(page.sent('db.set'), []);
    assert.deepEqual((await calls(page)).map((c) => c.cmd).filter((c) => c === 'write_pg_state' || c === 'save_db_credentials_cmd'), []);
    assert.equal(await primary(page, 'Verify & Connect').isEnabled(), true, 'the form is ready for another try');
    await closePage(page);
  });

  test('an external database: verified in step 1, settings saved at once, completion after 3 s', async () => {
    serverWithoutDatabase();
    const page = await boot({}, { clock: true });
    await primary(page, 'Get Started').click();
    await page.getByRole('radio', { name: /I have my own database/ }).click();
    const form = page.getByTestId('external-form');
    await form.waitFor();
    // The setup's form: user prefilled, three SSL modes, no Test button.
    assert.equal(await form.getByLabel('User', { exact: true }).inputValue(), 'ostrel_user');
    assert.equal(await form.getByRole('button', { name: 'Test', exact: true }).count(), 0);
    await form.getByTestId('ssl-select').click();
    assert.deepEqual(await page.getByRole('option').allInnerTexts(), ['Disable', 'Prefer', 'Require']);
    await page.keyboard.press('Escape');
    await form.getByRole('button', { name: 'Quick start with Docker' }).click();
    await page.getByRole('dialog').getByText('Run this command to start a PostgreSQL container with pgvector:').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Close dialog' }).click();
    await form.getByLabel('Password', { exact: true }).fill('pw');
    await primary(page, 'Verify & Connect').click();
    await form.getByTestId('db-test-summary').getByText('PostgreSQL 17.4 · pgvector · 2ms').waitFor();
    await screenshot(page, 'setup-1-external-verified');
    const params = { host: 'localhost', port: 5434, database: 'ostrel_db', user: 'ostrel_user', password: 'pw', sslmode: 'prefer' };
    assert.deepEqual(
      // The step's read of the built-in database's status aside.
      h.server.calls.slice(page.from).filter((c) => c.method.startsWith('db.') && c.method !== 'db.local.status').map((c) => c.method),
      ['db.test', 'db.status', 'db.set', 'db.status'],
    );
    assert.deepEqual(page.sent('db.set'), [params]);
    assert.deepEqual((await calls(page, 'write_pg_state')).map((c) => c.args), [{ mode: 'external' }]);
    // An edit clears the verification.
    await form.getByLabel('Password', { exact: true }).fill('pw2');
    await primary(page, 'Verify & Connect').waitFor();
    await primary(page, 'Verify & Connect').click();
    await primary(page, 'Continue').click();

    await step(page, 2).waitFor();
    await primary(page, 'Browse').click();
    await until(async () => (await page.getByLabel('Change location').inputValue()) === '/picked/dir', 'picked directory');
    assert.deepEqual((await calls(page, 'plugin:dialog|open')).map((c) => c.args), [
      { options: { directory: true, multiple: false, title: 'Select workspace directory', defaultPath: '/srv/workspace' } },
    ]);
    await primary(page, 'Verify').click();
    await primary(page, 'Continue').click();

    await step(page, 3).waitFor();
    await page.getByRole('radio', { name: /^OpenAI/ }).click();
    assert.equal(await page.getByLabel('API Key', { exact: true }).getAttribute('placeholder'), 'Enter OpenAI API key');
    await page.getByLabel('API Key', { exact: true }).fill('sk-proj-1');
    await primary(page, 'Verify').click();
    await page.getByText('Connected to OpenAI').waitFor();
    assert.deepEqual(page.sent('llm.test').at(-1), { provider: 'openai', model: 'gpt-4.1-mini', api_key: 'sk-proj-1' });
    await primary(page, 'Continue').click();

    await step(page, 4).waitFor();
    await page.getByRole('radio', { name: /^Brave/ }).click();
    await page.getByLabel('API Key', { exact: true }).fill('brave-key');
    await primary(page, 'Verify').click();
    await page.getByText('Search configured with Brave').waitFor();
    await primary(page, 'Continue').click();

    const finish = page.getByTestId('setup-finish');
    await finish.waitFor();
    assert.equal(await finish.getAttribute('data-view'), 'complete');
    // Everything was saved as it was verified; nothing waits.
    assert.deepEqual(page.sent('config.set_many').map((p) => p.items.map((i) => i.key)), [
      ['paths.workspace'],
      ['llm.provider', 'llm.openai.api_key'],
      ['search.default_engine', 'search.brave.api_key'],
    ]);
    await page.clock.runFor(2999);
    assert.equal((await calls(page, 'confirm_db_connected')).length, 0);
    await page.clock.runFor(1);
    await until(async () => (await calls(page, 'confirm_db_connected')).length === 1, 'automatic completion');
    assert.equal(await page.evaluate(() => localStorage.getItem('ot-onboarding-complete')), 'true');
    assert.equal(page.sent('config.set_many').length, 3, 'no flush without pending items');
    assert.equal((await calls(page, 'restart_server')).length, 0);
    await closePage(page);
  });

  test('a step whose save fails for another reason shows it and stays unverified', async () => {
    serverWithoutDatabase({});
    const page = await boot({ validate_directory: { reject: 'Path is not a directory' } });
    await primary(page, 'Get Started').click();
    await primary(page, 'Continue').click();
    await step(page, 2).waitFor();
    await page.getByLabel('Change location').fill('/etc/hosts');
    await primary(page, 'Verify').click();
    await page.getByTestId('step-error').getByText('Path is not a directory').waitFor();
    assert.equal(page.sent('config.set_many').length, 0);

    await setCommand(page, 'validate_directory', null);
    h.server.setDatabaseReady(true);
    h.server.setMethod('config.set_many', { $error: { code: -32000, message: 'failed to set configuration' } });
    await page.getByLabel('Change location').fill('/srv/ws');
    await primary(page, 'Verify').click();
    await page.getByTestId('step-error').getByText('failed to set configuration').waitFor();
    assert.equal(await page.getByText('Workspace verified').count(), 0);
    assert.equal(await primary(page, 'Continue').count(), 0);
    await page.getByLabel('Change location').fill('');
    assert.equal(await primary(page, 'Verify').isDisabled(), true);
    await screenshot(page, 'setup-2-failed');
    await closePage(page);
  });

  // What the server answers once its built-in database failed to prepare
  // (initdb refuses to run as root): db.status in state "error" with the
  // cause, db.local.status not running with the same cause, db.local.start
  // {ok:false, error} until a start succeeds.
  const INITDB_ROOT = 'initdb failed: exit status 1: initdb: error: cannot be run as root';
  function serverWithFailedBuiltIn({ fromStatus }) {
    serverWithoutDatabase();
    h.server.setMethod('db.status', {
      state: 'error', since: '2026-12-27T12:00:00Z', host: '/run/user/0/ostrel-pg', port: 5433, database: 'ostrel',
      error: `Managed PostgreSQL initialization failed: ${INITDB_ROOT}`,
    });
    h.server.setMethod('db.local.status', {
      running: false, port: 5433, socket_dir: '/run/user/0/ostrel-pg', data_dir: '/root/.ostrel/pg/data',
      last_clean_shutdown: false, ...(fromStatus ? { error: INITDB_ROOT } : {}),
    });
    const starts = [{ ok: false, error: 'binary validation failed: postgres is missing' }, { ok: true }];
    h.server.setMethod('db.local.start', () => starts.shift());
  }

  for (const { source, fromStatus } of [{ source: 'db.local.status', fromStatus: true }, { source: 'pg:start-failed', fromStatus: false }]) {
    test(`built-in storage that failed (known from ${source}) shows the cause and goes on only once a start succeeds`, async () => {
      serverWithFailedBuiltIn({ fromStatus });
      const page = await boot({});
      if (!fromStatus) await emit(page, 'pg:start-failed', { code: 'PG_INIT_FAILED', error: INITDB_ROOT });
      await primary(page, 'Get Started').click();
      const failure = step(page, 1).getByTestId('managed-failure');
      await until(async () => (await failure.innerText().catch(() => '')).includes(INITDB_ROOT), 'the cause on step 1');
      assert.match(await failure.innerText(), /^Built-in storage could not be started: /);
      await screenshot(page, `setup-1-built-in-failed-${fromStatus ? 'status' : 'event'}`);

      await primary(page, 'Try Again').click();
      await until(async () => /postgres is missing/.test(await failure.innerText()), 'the failed start on step 1');
      assert.equal(await step(page, 2).count(), 0, 'a failed start stays on step 1');
      assert.equal(page.sent('db.local.start').length, 1);

      await primary(page, 'Try Again').click();
      await step(page, 2).waitFor();
      assert.equal(page.sent('db.local.start').length, 2);
      assert.deepEqual((await calls(page, 'write_pg_state')).map((c) => c.args), [{ mode: 'managed' }, { mode: 'managed' }]);
      await closePage(page);
    });
  }

  test('the built-in database failing within 60 s offers a retry and the way back to step 1', async () => {
    serverWithoutDatabase();
    const page = await boot({}, { clock: true });
    await primary(page, 'Get Started').click();
    await primary(page, 'Continue').click();
    await primary(page, 'Verify').click();
    await primary(page, 'Continue').click();
    await page.getByRole('radio', { name: /^Ollama/ }).click();
    await primary(page, 'Verify').click();
    await primary(page, 'Continue').click();
    await primary(page, 'Skip for now').click();
    const finish = page.getByTestId('setup-finish');
    await finish.waitFor();
    await page.clock.runFor(60_000);
    const failed = finish.getByTestId('finish-failed');
    await failed.waitFor();
    assert.match(await failed.innerText(), /Storage could not be set up\s+The database did not start within 60 seconds\./);
    await finish.getByRole('button', { name: 'View details' }).click();
    assert.match(await finish.getByTestId('finish-details').innerText(), /programs may be missing/);
    await screenshot(page, 'setup-5-timeout');
    await finish.getByRole('button', { name: 'Try Again' }).click();
    await until(async () => (await calls(page, 'restart_server')).length === 2, 'a second restart');
    await finish.getByTestId('finish-phase').waitFor();

    await emit(page, 'pg:start-failed', { error: 'postgres binary not found' });
    await failed.waitFor();
    assert.match(await failed.innerText(), /Something went wrong\. This is unusual\./);
    await finish.getByRole('button', { name: 'View details' }).click();
    assert.equal(await finish.getByTestId('finish-details').innerText(), 'postgres binary not found');
    await finish.getByRole('button', { name: 'Use my own database...' }).click();
    await step(page, 1).waitFor();
    assert.equal(await page.getByRole('radio', { name: /I have my own database/ }).getAttribute('aria-checked'), 'true');
    await page.getByTestId('external-form').waitFor();
    assert.deepEqual((await calls(page, 'write_pg_state')).map((c) => c.args), [{ mode: 'managed' }, { mode: 'external' }]);
    await closePage(page);
  });
});
