// The page of one plugin in the real build: its generated configuration form
// against the recorded plugin.config_set, the life-cycle actions, the tools
// and the information tab, with a fake bridge and a fake server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readyCommands, waitForListeners } from './support/bridge.mjs';
import { closePage, openPage, screenshot, until } from './support/browser.mjs';
import { browserSuite } from './support/suite.mjs';

const SHELL_EVENTS = ['desktop:state-changed', 'tray:navigate'];

const plugin = (extra = {}) => ({
  name: 'weather', version: '1.2.0', author: 'acme labs', state: 'approved', approved: true, has_config: true,
  configured: true, restarts: 2, tool_count: 2, skill_count: 1, ...extra,
});

browserSuite('plugin page', {}, (h) => {
  /** Serves one plugin; `config_set` answers saves (default: valid, no reload). */
  async function open({ info = plugin(), schema = { properties: [] }, values = {}, secrets = [], tools = [], configSet } = {}) {
    h.server.setMethod('db.status', { state: 'ready', host: 'localhost', database: 'ostrel', server_version: '17.2' });
    h.server.setMethod('config.list', { items: [] });
    h.server.setMethod('plugin.info', (p) => (p.name === info.name ? { plugin: info } : { $error: { code: -32000, message: 'plugin not found' } }));
    h.server.setMethod('plugin.config_schema', { schema });
    h.server.setMethod('plugin.config_get', { values, secret_fields_set: secrets });
    h.server.setMethod('plugin.tools', { tools });
    h.server.setMethod('plugin.config_set', configSet ?? { valid: true, reload_sent: false });
    const from = h.server.calls.length;
    const page = await openPage(h.browser, readyCommands(h.server.url, h.server.token));
    await page.goto(`${h.ui.url}/plugins/${encodeURIComponent(info.name)}`);
    await waitForListeners(page, SHELL_EVENTS);
    await page.getByRole('heading', { level: 1, name: info.name }).waitFor();
    page.sent = (method) => h.server.calls.slice(from).filter((c) => c.method === method).map((c) => c.params);
    return page;
  }
  const save = (page) => page.getByRole('button', { name: 'Save Configuration' });
  const fieldError = (page, key) => page.locator(`[data-key="${key}"] [role=alert]`).innerText();
  const toast = (page, text) => page.getByTestId('toast').filter({ hasText: text }).first().waitFor();

  /** Saves a changed city of the running "weather": resolves to the toast that asks for a restart. */
  async function saveNeedingRestart(page) {
    h.server.setMethod('plugin.stop', {});
    h.server.setMethod('plugin.start', {});
    await page.getByLabel('City').fill('Oslo');
    await save(page).click();
    const restartToast = page.getByTestId('toast').filter({ hasText: 'Configuration saved — restart required.' });
    await restartToast.waitFor();
    return restartToast;
  }
  /** Presses the toast's Restart: "weather" is stopped and started, nothing else. */
  async function restartsWeather(page, restartToast) {
    const from = h.server.calls.length;
    await restartToast.getByRole('button', { name: 'Restart' }).click();
    await toast(page, 'Plugin "weather" restarted');
    assert.deepEqual(
      h.server.calls.slice(from).filter((c) => /^plugin\.(stop|start)$/.test(c.method)).map((c) => [c.method, c.params]),
      [['plugin.stop', { name: 'weather' }], ['plugin.start', { name: 'weather' }]],
    );
  }

  const MODE = { key: 'mode', type: 'select', label: 'Mode', options: [{ value: 'basic', label: 'Basic' }, { value: 'advanced', label: 'Advanced' }] };

  test('the form sends only changed keys and checks visible fields before sending', async () => {
    const cases = [
      {
        name: 'a hidden field is not checked and not sent',
        schema: { properties: [MODE, { key: 'city', type: 'string', label: 'City' }, { key: 'endpoint', type: 'string', label: 'Endpoint', required: true, show_when: { key: 'mode', eq: 'advanced' } }] },
        values: { mode: 'basic' },
        steps: async (page) => {
          assert.equal(await page.getByLabel('Endpoint').count(), 0);
          await page.getByLabel('City').fill('Oslo');
        },
        sent: { city: 'Oslo' },
      },
      {
        name: 'a field shown by show_when is checked',
        schema: { properties: [MODE, { key: 'endpoint', type: 'string', label: 'Endpoint', required: true, show_when: { key: 'mode', in: ['advanced', 'expert'] } }] },
        values: { mode: 'basic' },
        steps: async (page) => {
          await page.getByTestId('select-mode').click();
          await page.getByRole('option', { name: 'Advanced' }).click();
          await page.getByLabel('Endpoint').waitFor();
          await save(page).click();
          assert.equal(await fieldError(page, 'endpoint'), 'Endpoint is required');
          await page.getByLabel('Endpoint').fill('https://x');
        },
        sent: { mode: 'advanced', endpoint: 'https://x' },
      },
      {
        name: 'integer bounds and whole numbers',
        schema: { properties: [{ key: 'count', type: 'integer', label: 'Count', min: 1, max: 10 }] },
        values: { count: 3 },
        steps: async (page) => {
          for (const [input, message] of [['0', 'Minimum: 1'], ['11', 'Maximum: 10'], ['2.5', 'Must be a whole number']]) {
            await page.getByLabel('Count').fill(input);
            await save(page).click();
            assert.equal(await fieldError(page, 'count'), message, input);
          }
          await page.getByLabel('Count').fill('7');
        },
        sent: { count: 7 },
      },
      {
        name: 'a required string left empty sends nothing',
        schema: { properties: [{ key: 'token', type: 'string', label: 'Access token', required: true }, { key: 'note', type: 'string', label: 'Note' }] },
        values: {},
        steps: async (page) => {
          await page.getByLabel('Note').fill('n');
          await save(page).click();
          assert.equal(await fieldError(page, 'token'), 'Access token is required');
          // Editing the field clears its message.
          await page.getByLabel('Access token').fill('t');
          assert.equal(await page.locator('[data-key="token"] [role=alert]').count(), 0);
        },
        sent: { token: 't', note: 'n' },
      },
      {
        name: 'patterns match unanchored; a pattern that does not compile is ignored',
        schema: { properties: [{ key: 'code', type: 'string', label: 'Code', pattern: '[0-9]{3}' }, { key: 'odd', type: 'string', label: 'Odd', pattern: '(' }] },
        values: {},
        steps: async (page) => {
          await page.getByLabel('Code').fill('ab');
          await page.getByLabel('Odd').fill('anything');
          await save(page).click();
          assert.equal(await fieldError(page, 'code'), 'Must match pattern: [0-9]{3}');
          assert.equal(await page.locator('[data-key="odd"] [role=alert]').count(), 0);
          await page.getByLabel('Code').fill('x123y');
        },
        sent: { code: 'x123y', odd: 'anything' },
      },
      {
        name: 'an untouched stored secret is not sent; a first secret is',
        schema: { properties: [{ key: 'api_key', type: 'secret', label: 'API key' }, { key: 'webhook_secret', type: 'secret', label: 'Webhook secret', required: true, min_length: 4 }] },
        values: { api_key: '••••' },
        secrets: ['api_key'],
        steps: async (page) => {
          assert.equal(await page.locator('[data-key="api_key"]').getByTestId('secret-mask').innerText(), '••••••••');
          // A first secret is checked like a string.
          await page.getByLabel('Webhook secret').fill('abc');
          await save(page).click();
          assert.equal(await fieldError(page, 'webhook_secret'), 'Minimum 4 characters');
          await page.getByLabel('Webhook secret').fill('abcd');
        },
        sent: { webhook_secret: 'abcd' },
      },
      {
        name: 'Clear sends an empty stored secret',
        schema: { properties: [{ key: 'api_key', type: 'secret', label: 'API key' }] },
        values: { api_key: '••••' },
        secrets: ['api_key'],
        steps: async (page) => {
          await page.getByRole('button', { name: 'Clear' }).click();
          await page.getByLabel('API key').waitFor();
        },
        sent: { api_key: '' },
      },
      {
        name: 'Change then Cancel restores the mask and sends the other edit only',
        schema: { properties: [{ key: 'api_key', type: 'secret', label: 'API key' }, { key: 'verbose', type: 'boolean', label: 'Verbose' }] },
        values: { api_key: '••••', verbose: false },
        secrets: ['api_key'],
        steps: async (page) => {
          await page.getByRole('button', { name: 'Change' }).click();
          await page.getByLabel('API key').fill('new');
          await page.getByRole('button', { name: 'Cancel' }).click();
          await page.getByTestId('secret-mask').waitFor();
          await page.getByRole('switch', { name: 'Verbose' }).click();
        },
        sent: { verbose: true },
      },
    ];
    for (const c of cases) {
      const page = await open({ schema: c.schema, values: c.values, secrets: c.secrets ?? [] });
      await page.getByTestId('config-form').waitFor();
      await c.steps(page);
      assert.deepEqual(page.sent('plugin.config_set'), [], `${c.name}: nothing sent before a clean save`);
      await save(page).click();
      await toast(page, 'Configuration saved');
      assert.deepEqual(page.sent('plugin.config_set'), [{ name: 'weather', values: c.sent }], c.name);
      await closePage(page);
    }
  });

  test('an edit reverted leaves Save disabled; groups collapse; reset asks first', async () => {
    const schema = {
      properties: [
        { key: 'city', type: 'string', label: 'City' },
        { key: 'units', type: 'select', label: 'Units', group: 'display', options: [{ value: 'metric', label: 'Metric' }, { value: 'imperial', label: 'Imperial' }] },
        { key: 'retries', type: 'integer', label: 'Retries', group: 'advanced', default: 3 },
      ],
      groups: [{ key: 'display', label: 'Display' }, { key: 'advanced', label: 'Advanced', collapsed: true }],
    };
    const page = await open({ schema, values: { city: 'Oslo', units: 'metric' } });
    assert.equal(await save(page).isDisabled(), true);
    await page.getByLabel('City').fill('Bergen');
    assert.equal(await save(page).isDisabled(), false);
    await page.getByLabel('City').fill('Oslo');
    assert.equal(await save(page).isDisabled(), true);
    assert.equal(await page.getByRole('heading', { name: 'General' }).count(), 1);
    assert.equal(await page.getByLabel('Retries').count(), 0);
    await page.getByRole('button', { name: 'Advanced' }).click();
    assert.equal(await page.getByLabel('Retries').inputValue(), '3');
    await screenshot(page, 'plugin-config');

    h.server.setMethod('plugin.config_reset', {});
    await page.getByRole('button', { name: 'Reset to Defaults' }).click();
    const dialog = page.getByRole('dialog', { name: 'Reset Configuration' });
    await dialog.getByText('This will reset all configuration to default values. This action cannot be undone.').waitFor();
    await screenshot(page, 'plugin-reset');
    await dialog.getByRole('button', { name: 'Reset' }).click();
    await toast(page, 'Configuration reset to defaults');
    assert.deepEqual(page.sent('plugin.config_reset'), [{ name: 'weather', confirm: true }]);
    await closePage(page);
  });

  test("the server's field errors, the restart a running plugin needs, and applied changes", async () => {
    const schema = { properties: [{ key: 'city', type: 'string', label: 'City' }] };
    let page = await open({ schema, configSet: { valid: false, errors: [{ key: 'city', message: 'unknown city' }] } });
    await page.getByLabel('City').fill('Atlantis');
    await save(page).click();
    await toast(page, 'Configuration has errors');
    assert.equal(await fieldError(page, 'city'), 'unknown city');
    await closePage(page);

    page = await open({ info: plugin({ state: 'ready' }), schema });
    const restartToast = await saveNeedingRestart(page);
    await screenshot(page, 'plugin-restart-required');
    await restartsWeather(page, restartToast);
    await closePage(page);

    page = await open({ info: plugin({ state: 'ready' }), schema, configSet: { valid: true, reload_sent: true } });
    await page.getByLabel('City').fill('Oslo');
    await save(page).click();
    await toast(page, 'Configuration saved — changes applied.');
    await closePage(page);
  });

  test("the toast's Restart acts on the plugin saved, whatever page is open when it is clicked", async () => {
    const schema = { properties: [{ key: 'city', type: 'string', label: 'City' }] };
    const page = await open({ info: plugin({ state: 'ready' }), schema });
    h.server.setMethod('plugin.list', { plugins: [plugin({ state: 'ready' }), plugin({ name: 'radar', state: 'ready' })] });
    const restartToast = await saveNeedingRestart(page);
    // Another plugin's page is open when the toast's button is pressed.
    h.server.setMethod('plugin.info', (p) => ({ plugin: plugin({ name: p.name, state: 'ready' }) }));
    await page.locator('[data-nav=plugins]').click();
    await until(async () => new URL(page.url()).pathname === '/plugins', 'the plugin list');
    await page.locator('[data-testid=plugin-card][data-name=radar]').click();
    await page.getByRole('heading', { level: 1, name: 'radar' }).waitFor();
    await restartsWeather(page, restartToast);
    await closePage(page);
  });

  test('life-cycle buttons follow the display state', async () => {
    const cases = [
      [{ state: 'discovered', approved: false }, ['Approve']],
      [{ state: 'approved', configured: false }, ['Configure', 'Revoke']],
      [{ state: 'approved' }, ['Start', 'Revoke']],
      [{ state: 'ready' }, ['Stop', 'Restart', 'Revoke']],
      [{ state: 'crashed' }, ['Restart', 'Revoke']],
      [{ state: 'stopped' }, ['Start', 'Revoke']],
      [{ state: 'shutting_down' }, []],
    ];
    for (const [extra, buttons] of cases) {
      const page = await open({ info: plugin(extra) });
      const got = (await page.getByTestId('plugin-actions').count()) ? await page.getByTestId('plugin-actions').getByRole('button').allInnerTexts() : [];
      assert.deepEqual(got, buttons, JSON.stringify(extra));
      await closePage(page);
    }

    // Stop is in flight: every life-cycle button waits, Stop shows its progress.
    let releaseStop;
    h.server.setMethod('plugin.stop', () => new Promise((r) => (releaseStop = () => r({}))));
    const page = await open({ info: plugin({ state: 'ready' }) });
    await page.getByRole('button', { name: 'Stop' }).click();
    await page.getByRole('button', { name: 'Stopping...' }).waitFor();
    for (const b of await page.getByTestId('plugin-actions').getByRole('button').all()) assert.equal(await b.isDisabled(), true);
    await until(() => releaseStop, 'stop reached the server');
    h.server.setMethod('plugin.info', { plugin: plugin({ state: 'stopped' }) });
    releaseStop();
    await toast(page, 'Plugin "weather" stopped');
    await page.getByRole('button', { name: 'Start' }).waitFor();
    h.server.setMethod('plugin.start', { $error: { code: -32000, message: 'plugin has permanently failed' } });
    await page.getByRole('button', { name: 'Start' }).click();
    await toast(page, 'Failed to start: plugin has permanently failed');
    await closePage(page);
  });

  test('a discovered plugin: the banner, disabled tool switches, and approval', async () => {
    const tools = [
      { plugin: 'weather', name: 'forecast', description: 'Tells the weather', risk_level: 'LOW', enabled: true },
      { plugin: 'weather', name: 'alerts', risk_level: 'high', enabled: true },
    ];
    const page = await open({ info: plugin({ state: 'discovered', approved: false, code_hash: 'c0de'.repeat(16) }), tools });
    const banner = page.getByTestId('approval-banner');
    assert.equal((await banner.innerText()).split('\n')[0].trim(), 'weather wants to register 2 tools and 1 skill. Review and approve to activate.');
    // What the approval covers is said where it is given.
    const covers = (await page.getByTestId('approval-covers').innerText()).replace(/\s+/g, ' ');
    assert.match(covers, /not covered: \.cache folders, files ending in \.log, and its top-level data folder\./);
    assert.match(covers, /Code is covered wherever it lies, there too: files marked executable, and files ending in \.py, \.pyw, \.pyc, .*, \.sh, \.bash, \.so \(shared libraries/);
    assert.match(covers, /__pycache__ folders are emptied before each start/);
    await page.getByRole('tab', { name: 'Tools (2)' }).click();
    const sw = page.getByRole('switch', { name: 'Enable forecast' });
    assert.equal(await sw.isDisabled(), true);
    await sw.hover({ force: true });
    await page.getByRole('tooltip', { name: 'Approve the plugin to manage tools' }).waitFor();
    await screenshot(page, 'plugin-pending-tools');

    h.server.setMethod('plugin.approve', {});
    h.server.setMethod('plugin.info', { plugin: plugin() });
    await banner.getByRole('button', { name: 'Approve' }).click();
    await toast(page, 'Plugin "weather" approved');
    await until(async () => (await page.getByTestId('approval-banner').count()) === 0, 'banner gone');
    // Bound to the files as shown: the hash of the record on the page goes with it.
    assert.deepEqual(page.sent('plugin.approve'), [{ name: 'weather', code_hash: 'c0de'.repeat(16) }]);
    await until(() => page.getByRole('switch', { name: 'Enable forecast' }).isEnabled(), 'switch enabled');

    h.server.setMethod('plugin.tool_disable', {});
    const from = h.server.calls.length;
    await page.getByRole('switch', { name: 'Enable forecast' }).click();
    await toast(page, 'Tool "forecast" disabled');
    await until(() => h.server.calls.slice(from).some((c) => c.method === 'plugin.tools'), 'tools reloaded');
    assert.deepEqual(
      h.server.calls.slice(from).filter((c) => c.method.startsWith('plugin.tool')).map((c) => [c.method, c.params]),
      [['plugin.tool_disable', { plugin: 'weather', tool: 'forecast' }], ['plugin.tools', { plugin: 'weather' }]],
    );
    await closePage(page);
  });

  test('the banner words its counts; a plugin without tools, schema or manifest details', async () => {
    for (const [tool_count, skill_count, text] of [
      [1, 0, 'wants to register 1 tool. Review'],
      [0, 3, 'wants to register 3 skills. Review'],
      [0, 0, 'wants to register with your system. Review'],
    ]) {
      const page = await open({ info: plugin({ state: 'discovered', approved: false, tool_count, skill_count }) });
      assert.match(await page.getByTestId('approval-banner').innerText(), new RegExp(text.replace('.', '\\.')));
      await closePage(page);
    }

    const page = await open({ info: plugin({ started_at: undefined }), schema: null });
    await page.getByText("This plugin doesn't require any configuration.").waitFor();
    await page.getByRole('tab', { name: 'Tools (0)' }).click();
    await page.getByText("This plugin doesn't provide any tools.").waitFor();
    await page.getByRole('tab', { name: 'Info' }).click();
    const info = page.getByTestId('info-panel');
    const text = await info.innerText();
    for (const row of ['License', 'Protocol', 'Interpreter', 'Entrypoint', 'Loading', 'Code Hash', 'Uptime', 'Config Reload']) {
      assert.match(text, new RegExp(`${row}\\s+—`), row);
    }
    assert.match(text, /Author\s+acme labs/);
    assert.match(text, /Restarts\s+2/);
    assert.match(text, /No environment variables declared\./);
    await screenshot(page, 'plugin-info');
    await closePage(page);
  });

  test('a name with a space loads through its encoded address; an unknown plugin offers the way back', async () => {
    let page = await open({ info: plugin({ name: 'my plugin' }) });
    assert.match(page.url(), /\/plugins\/my%20plugin$/);
    assert.deepEqual(page.sent('plugin.info')[0], { name: 'my plugin' });
    assert.deepEqual(page.sent('plugin.tools')[0], { plugin: 'my plugin' });
    await closePage(page);

    page = await openPage(h.browser, readyCommands(h.server.url, h.server.token));
    await page.goto(`${h.ui.url}/plugins/nobody`);
    const alert = page.getByTestId('plugin-error');
    await alert.getByText('plugin not found').waitFor();
    await screenshot(page, 'plugin-not-found');
    await alert.getByRole('button', { name: 'Back to Plugins' }).click();
    await page.waitForURL(/\/plugins$/);
    await closePage(page);
  });
});
