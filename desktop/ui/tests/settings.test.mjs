// The settings page in the real build against the fake server and bridge: the
// settings store's saving rules, the frame, and the account, workspace,
// provider, search, skills, context and notification sections.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls, setCommand } from './support/bridge.mjs';
import { closePage, screenshot, until } from './support/browser.mjs';
import { choose, deferred, openRoute, paramsOf, setTime, waitToast } from './support/pages.mjs';
import { browserSuite } from './support/suite.mjs';

const item = (key, extra = {}) => ({ key, value_type: 'string', effective_value: '', state: 'set', source: 'db', ...extra });
const secret = (key, masked = '') => item(key, { value_type: 'secret', effective_value: masked, state: masked ? 'set' : 'not_set' });
const SIGNED_IN = { status: 'authenticated', user: { id: 'u1', email: 'ada@example.com', relay_subdomain: 'ada' } };

browserSuite('settings page', {}, (h) => {
  async function open(category, { items = [], methods = {}, extra = {}, clock, init } = {}) {
    const page = await openRoute(h, `/settings${category ? `?category=${category}` : ''}`, {
      clock, init,
      methods: { 'config.health': { status: 'ok', configured: 3, total_keys: 5 }, 'server.info': { workspace_dir: '/work/space' }, ...methods },
      extra: { validate_directory: null, 'plugin:opener|reveal_item_in_dir': null, 'plugin:app|version': '1.1.2', get_app_mode: 'release', get_log_paths: { logs_dir: '/logs' }, ...extra },
    });
    // A test's own config.list answers the first load; otherwise the page
    // loads again with the items (the route opened with an empty list).
    if (!('config.list' in methods)) {
      h.server.setMethod('config.list', { items });
      await page.reload();
    }
    await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
    return page;
  }
  const region = (page) => page.getByRole('region', { name: /settings$/ });
  const sets = (since) => paramsOf(h, 'config.set', since);

  test('the store refuses env and read-only keys, rolls back a failed save and shows a saved secret masked', async () => {
    h.server.setMethod('config.set', { ok: true });
    const page = await open('skills', { items: [
      item('skills.mode', { source: 'env', effective_value: 'auto-accept' }),
      item('skills.max_total_chars', { effective_value: '32000', read_only: true }),
    ] });
    let mark = h.server.calls.length;
    await page.getByRole('radio', { name: /Controlled/ }).click();
    await waitToast(page, 'This setting is controlled by an environment variable');
    await choose(page, 'Max characters', '64,000');
    await waitToast(page, 'This setting is read-only');
    assert.equal(sets(mark).length, 0, 'nothing is sent for an env or read-only key');
    await closePage(page);

    const search = await open('search', { items: [item('search.google.engine_id', { effective_value: 'old-id' }), secret('search.google.api_key')] });
    await search.getByRole('tab', { name: 'Google' }).click();
    const field = search.getByTestId('extra-search.google.engine_id');
    assert.equal(await field.inputValue(), 'old-id');
    h.server.setMethod('config.set', { $error: { code: -32602, message: 'engine id invalid' } });
    await field.fill('new-id');
    await field.blur();
    await waitToast(search, 'Failed to save: engine id invalid');
    await until(async () => (await field.inputValue()) === 'old-id', 'the old value back');
    await search.getByText('engine id invalid', { exact: true }).waitFor();

    h.server.setMethod('config.set', { ok: true });
    h.server.setMethod('config.get', (p) => ({ item: secret(p.key, '••••••3456') }));
    mark = h.server.calls.length;
    const key = search.getByTestId('secret-input-search.google.api_key');
    await key.fill('   ');
    await key.blur();
    await key.fill('  AIza123456 ');
    await key.blur();
    await search.getByTestId('secret-mask').waitFor();
    assert.equal(await search.getByTestId('secret-mask').innerText(), '••••••3456');
    assert.deepEqual(sets(mark), [{ key: 'search.google.api_key', value: 'AIza123456', reason: 'desktop-settings', updated_by: 'desktop' }],
      'spaces save nothing; the first key saves on leaving the field');
    assert.deepEqual(paramsOf(h, 'config.get', mark), [{ key: 'search.google.api_key' }]);
    assert.equal(await search.getByText('AIza123456').count(), 0, 'the typed key is not shown');
    await screenshot(search, 'settings-search');
    await closePage(search);
  });

  test('the remembered category lasts ten minutes; the address picks category and section', async () => {
    for (const [minutes, want] of [[9, 'skills'], [11, 'workspace']]) {
      const init = `localStorage.setItem('ot-settings-last-category', JSON.stringify({ category: 'skills', ts: Date.now() - ${minutes} * 60000 }))`;
      const page = await open(null, { clock: true, init });
      await until(async () => (await region(page).getAttribute('data-category')) === want, `${want} after ${minutes} minutes`);
      await closePage(page);
    }

    const page = await openRoute(h, '/settings?category=data&section=connection', { methods: { 'config.list': { items: [] } } });
    await region(page).getByRole('heading', { name: 'Connection' }).waitFor();
    // The page scrolls as far as it can towards the section.
    await until(() => page.getByTestId('content').evaluate((c) => c.scrollTop > 0), 'the content scrolled');
    await until(() => page.locator('#connection').evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    }), 'the connection section in view');
    assert.equal(await region(page).getAttribute('aria-label'), 'Data settings');
    await page.goto(`${h.ui.url}/settings?category=nonsense&section=connection`);
    await region(page).waitFor();
    assert.equal(await region(page).getAttribute('data-category'), 'data', 'an unknown category keeps the current one');
    await closePage(page);
  });

  test("the palette's settings entry opens its category though the address already names it", async () => {
    const page = await open('account');
    await until(async () => (await region(page).getAttribute('data-category')) === 'account', 'account');
    await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'Data' }).click();
    await until(async () => (await region(page).getAttribute('data-category')) === 'data', 'data clicked');
    assert.match(page.url(), /category=account$/);
    await page.keyboard.press('Control+k');
    const palette = page.getByRole('dialog', { name: 'Command palette' });
    await palette.waitFor();
    await palette.getByRole('option', { name: /^Account/ }).click();
    await until(async () => (await region(page).getAttribute('data-category')) === 'account', 'account again from the palette');
    await closePage(page);
  });

  test('the account section renders while the configuration stalls; a failed list is reported', async () => {
    const page = await open('account', { methods: { 'config.list': { $stall: 'headers' } } });
    await region(page).getByText('Sign in to Ostrel I/O').waitFor();
    await page.getByRole('button', { name: 'Workspace' }).click();
    await region(page).getByText('Loading settings...').waitFor();
    await closePage(page);

    const failed = await open('workspace', { methods: { 'config.list': { $error: { code: -32000, message: 'store offline' } } } });
    await failed.getByTestId('config-error').waitFor();
    assert.match(await failed.getByTestId('config-error').innerText(), /Unable to load settings: store offline/);
    await closePage(failed);
  });

  test('sign-in counts down to a timeout; a manual code completes it; sign out is confirmed', async () => {
    const page = await open('account', { clock: true, extra: { sign_in_start: null, complete_auth: null } });
    await region(page).getByRole('button', { name: 'Sign In' }).click();
    await region(page).getByTestId('sign-in-panel').waitFor();
    await until(async () => (await page.getByTestId('sign-in-remaining').innerText()) === '5:00 remaining', '5:00');
    await page.clock.runFor(61_000);
    await until(async () => (await page.getByTestId('sign-in-remaining').innerText()) === '3:59 remaining', '3:59');
    await page.getByRole('button', { name: 'Enter code manually' }).click();
    await screenshot(page, 'settings-sign-in-manual');
    await page.clock.runFor(240_000);
    await region(page).getByText('Sign-in timed out').waitFor();
    assert.equal(await page.getByTestId('sign-in-remaining').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Enter code manually' }).count(), 0);
    assert.deepEqual(await page.getByTestId('sign-in-panel').getByRole('button').allInnerTexts(), ['Close']);
    await screenshot(page, 'settings-sign-in-timed-out');
    await page.getByRole('button', { name: 'Close' }).click();
    await region(page).getByRole('button', { name: 'Sign In' }).click();
    await page.getByRole('button', { name: 'Enter code manually' }).click();
    await setCommand(page, 'get_auth_state', SIGNED_IN);
    await page.getByTestId('auth-code').fill('  the-code  ');
    await page.getByRole('button', { name: 'Submit' }).click();
    await region(page).getByTestId('profile').waitFor();
    const start = (await calls(page, 'sign_in_start')).at(-1);
    const [complete] = await calls(page, 'complete_auth');
    assert.deepEqual(complete.args, { code: 'the-code', codeVerifier: start.args.codeVerifier });
    assert.match(await region(page).innerText(), /ada\.relay\.ostrel\.io/);
    await screenshot(page, 'settings-account');

    await setCommand(page, 'sign_out', null);
    await region(page).getByRole('button', { name: 'Sign Out' }).click();
    await page.getByTestId('sign-out-dialog').getByRole('button', { name: 'Sign Out' }).click();
    await until(async () => (await calls(page, 'sign_out')).length === 1, 'sign_out');
    await region(page).getByText('Sign in to Ostrel I/O').waitFor();
    await closePage(page);
  });

  test('the workspace path is checked by the desktop and saved after confirmation', async () => {
    h.server.setMethod('config.set', { ok: true });
    const page = await open('workspace');
    await region(page).getByTestId('directory-path').filter({ hasText: '/work/space' }).waitFor();
    await screenshot(page, 'settings-workspace');
    const field = page.getByTestId('workspace-path');
    await field.fill('   ');
    await region(page).getByRole('button', { name: 'Save' }).click();
    assert.equal(await page.getByTestId('workspace-error').innerText(), 'Workspace path cannot be empty.');
    assert.equal((await calls(page, 'validate_directory')).length, 0);

    await setCommand(page, 'validate_directory', { reject: 'Path is not a directory' });
    await field.fill('/etc/hosts');
    await region(page).getByRole('button', { name: 'Save' }).click();
    await until(async () => (await page.getByTestId('workspace-error').innerText()) === 'Path is not a directory', 'validation text');

    await setCommand(page, 'validate_directory', null);
    const mark = h.server.calls.length;
    await field.fill(' /home/ada/project ');
    await region(page).getByRole('button', { name: 'Save' }).click();
    await page.getByTestId('workspace-confirm').waitFor();
    await screenshot(page, 'settings-workspace-confirm');
    await page.getByRole('button', { name: 'Confirm' }).click();
    await waitToast(page, 'Setting saved');
    assert.deepEqual((await calls(page, 'validate_directory')).at(-1).args, { path: '/home/ada/project' });
    assert.deepEqual(sets(mark), [{ key: 'paths.workspace', value: '/home/ada/project', reason: 'workspace path changed', updated_by: 'desktop' }]);
    await closePage(page);
  });

  test('provider cards: a custom model, saving changes, and when a test may run', async () => {
    h.server.setMethod('config.set', { ok: true });
    // The server names the model it tested in every success.
    h.server.setMethod('llm.test', (p) => ({ ok: true, model: p.model, latency_ms: 42, message: 'pong' }));
    const page = await open('providers', { items: [
      item('llm.provider', { effective_value: 'openai' }),
      secret('llm.anthropic.api_key'),
      secret('llm.openai.api_key', '••••abcd'),
      item('llm.openai.model', { effective_value: 'my-finetune' }),
      item('llm.openai.base_url', { effective_value: 'https://proxy.example.com/v1' }),
      item('llm.ollama.model', { effective_value: 'llama3.2' }),
    ] });
    const card = page.getByTestId('provider-openai');
    await card.waitFor();
    assert.match(await card.getByRole('combobox', { name: 'Model' }).innerText(), /Other \(enter model ID\)/);
    assert.equal(await card.getByTestId('custom-model-openai').inputValue(), 'my-finetune');
    assert.equal(await card.getByRole('button', { name: 'Save changes' }).count(), 0, 'a stored custom model is not dirty');
    const shownCaptions = await card.locator('span', { hasText: /^Model$/ }).evaluateAll((els) => els.filter((e) => e.getBoundingClientRect().width > 1).length);
    assert.equal(shownCaptions, 1, 'the model control is captioned once');
    await screenshot(page, 'settings-providers');

    await choose(card, 'Model', 'GPT-4.1 Mini — Fast and affordable, 1M context');
    await card.getByTestId('base-url-openai').fill(' https://other.example.com/v1 ');
    const mark = h.server.calls.length;
    await card.getByRole('button', { name: 'Save changes' }).click();
    await until(() => sets(mark).length === 2, 'two saves');
    assert.deepEqual(sets(mark).sort((a, b) => a.key.localeCompare(b.key)), [
      { key: 'llm.openai.base_url', value: 'https://other.example.com/v1', reason: 'base URL changed', updated_by: 'desktop' },
      { key: 'llm.openai.model', value: 'gpt-4.1-mini', reason: 'model changed', updated_by: 'desktop' },
    ]);
    await until(async () => (await card.getByRole('button', { name: 'Save changes' }).count()) === 0, 'no longer dirty');

    await page.getByRole('tab', { name: 'Anthropic' }).click();
    const anthropic = page.getByTestId('provider-anthropic');
    await choose(anthropic, 'Model', 'Claude Sonnet 4.6 — Best balance of speed and intelligence');
    assert.equal(await anthropic.getByRole('button', { name: 'Test connection' }).isEnabled(), false, 'no key yet');
    await anthropic.getByRole('button', { name: 'Set as default' }).count();

    await page.getByRole('tab', { name: 'Ollama' }).click();
    const ollama = page.getByTestId('provider-ollama');
    const testMark = h.server.calls.length;
    await ollama.getByRole('button', { name: 'Test connection' }).click();
    await ollama.getByTestId('test-result').waitFor();
    assert.deepEqual(paramsOf(h, 'llm.test', testMark), [{ provider: 'ollama', api_key: '', model: 'llama3.2', base_url: 'http://localhost:11434' }]);
    assert.match(await ollama.getByTestId('test-result').innerText(), /Connected\s+42ms\s+pong/);
    h.server.setMethod('llm.test', { ok: false, error: 'connection refused' });
    await ollama.getByRole('button', { name: 'Test connection' }).click();
    await until(async () => /Failed\s+connection refused/.test(await ollama.getByTestId('test-result').innerText()), 'failed result');
    await closePage(page);
  });

  test('an Ollama test of a model the instance lacks says so, and offers the model it tested', async () => {
    h.server.setMethod('config.set', { ok: true });
    // The server tests a model the instance lists when the one asked is not
    // there, and names it; "llama3.2" is listed as "llama3.2:latest".
    const listed = ['fake', 'llama3.2:latest'];
    h.server.setMethod('llm.test', (p) => ({
      ok: true, latency_ms: 3, message: 'pong from the fake model',
      model: listed.find((m) => m === p.model || m === `${p.model}:latest`) ?? listed[0],
    }));
    const page = await open('providers', { items: [item('llm.provider', { effective_value: 'ollama' }), item('llm.ollama.model', { effective_value: 'llama3.2' })] });
    await page.getByRole('tab', { name: 'Ollama' }).click();
    const ollama = page.getByTestId('provider-ollama');
    const result = ollama.getByTestId('test-result');
    await ollama.getByRole('button', { name: 'Test connection' }).click();
    await until(async () => /^Connected/.test(await result.innerText().catch(() => '')), 'llama3.2 is its own :latest');

    await choose(ollama, 'Model', 'Qwen 3 32B — Best overall for tool calling');
    await ollama.getByRole('button', { name: 'Test connection' }).click();
    await until(async () => /Model not found/.test(await result.innerText().catch(() => '')), 'the missing model');
    const text = await result.innerText();
    assert.match(text, /This Ollama has no qwen3:32b; the test used fake\./);
    assert.doesNotMatch(text, /Connected|pong/);
    await screenshot(page, 'settings-ollama-model-missing');

    await result.getByRole('button', { name: 'Use fake' }).click();
    assert.equal(await ollama.getByTestId('custom-model-ollama').inputValue(), 'fake');
    const mark = h.server.calls.length;
    await ollama.getByRole('button', { name: 'Save changes' }).click();
    await until(() => sets(mark).length === 1, 'the model saved');
    assert.deepEqual(sets(mark), [{ key: 'llm.ollama.model', value: 'fake', reason: 'model changed', updated_by: 'desktop' }]);
    await closePage(page);
  });

  test('skills mode wraps with the arrow keys; a context toggle switches the file and reloads the list', async () => {
    h.server.setMethod('config.set', { ok: true });
    const page = await open('skills', { items: [item('skills.mode', { effective_value: 'auto-accept' })] });
    await region(page).getByTestId('directory-path').filter({ hasText: '/work/space/.skills' }).waitFor();
    await region(page).getByRole('button', { name: 'Open in the file manager' }).click();
    await until(async () => (await calls(page, 'plugin:opener|reveal_item_in_dir')).length === 1, 'the directory revealed');
    const mark = h.server.calls.length;
    const auto = page.getByRole('radio', { name: /Auto-Accept/ });
    assert.equal(await auto.getAttribute('tabindex'), '0');
    assert.equal(await page.getByRole('radio', { name: /Controlled/ }).getAttribute('tabindex'), '-1');
    await auto.focus();
    await page.keyboard.press('ArrowRight');
    await until(() => sets(mark).length === 1, 'the mode save');
    assert.deepEqual(sets(mark), [{ key: 'skills.mode', value: 'controlled', reason: 'skills mode changed', updated_by: 'desktop' }]);
    await until(() => page.getByRole('radio', { name: /Controlled/ }).evaluate((e) => e === document.activeElement), 'focus moves');
    await page.getByText('Plugin skills are always auto-activated regardless of this setting.').waitFor();
    await screenshot(page, 'settings-skills');
    await closePage(page);

    h.server.setMethod('workspace.list', { files: [{ name: 'SOUL.md', status: 'active' }, { name: 'AGENTS.md', status: 'pending' }] });
    h.server.setMethod('workspace.disable', { $error: { code: -32000, message: 'file locked' } });
    const ctx = await open('context');
    const agents = ctx.getByTestId('context-toggle-AGENTS.md');
    await until(async () => (await agents.getAttribute('aria-checked')) === 'true', 'pending counts as on');
    assert.equal(await ctx.getByTestId('context-toggle-OWNER.md').isDisabled(), true, 'a missing file cannot be switched');
    const cmark = h.server.calls.length;
    await agents.click();
    await waitToast(ctx, 'Failed to disable AGENTS.md: file locked');
    const order = h.server.calls.slice(cmark).map((c) => [c.method, c.params]);
    assert.deepEqual(order, [['workspace.disable', { name: 'AGENTS.md' }], ['workspace.list', {}]]);
    await screenshot(ctx, 'settings-context');
    await closePage(ctx);
  });

  test('notifications: the default channel, quiet hours saved enabled with the loaded bypass, and switched off', async () => {
    h.server.setMethod('delivery.preferences.get', { preferences: { default_channels: ['telegram:a'], quiet_hours: { start: '', end: '', critical_bypass: true } } });
    h.server.setMethod('channel.list', { accounts: [] });
    h.server.setMethod('delivery.preferences.set', { ok: true });
    let page = await open('notifications');
    await region(page).getByRole('heading', { name: 'Quiet Hours' }).waitFor();
    assert.equal(await region(page).getByRole('heading', { name: 'Default Channel' }).count(), 0, 'no accounts, no section');
    await setTime(page, 'quiet-from', '22:00');
    assert.equal(await page.getByRole('button', { name: 'Save quiet hours' }).count(), 0, 'only From set');
    await setTime(page, 'quiet-to', '07:00');
    const mark = h.server.calls.length;
    await page.getByRole('button', { name: 'Save quiet hours' }).click();
    await waitToast(page, 'Quiet hours saved');
    assert.deepEqual(paramsOf(h, 'delivery.preferences.set', mark), [{ quiet_hours: { enabled: true, start: '22:00', end: '07:00', critical_bypass: true } }]);
    await screenshot(page, 'settings-notifications');
    await closePage(page);

    h.server.setMethod('channel.list', { accounts: [{ id: 'telegram:a', display_name: 'My Bot' }] });
    h.server.setMethod('delivery.preferences.setDefaultChannel', { $error: { code: -32602, message: 'channel_id is required' } });
    page = await open('notifications');
    const select = page.getByRole('combobox', { name: 'Channel' });
    await until(async () => (await select.innerText()).includes('My Bot'), 'stored default');
    await choose(page, 'Channel', 'None');
    await waitToast(page, 'Failed to update default channel');
    // Refused, the server kept its default: that one shows again.
    await until(async () => (await select.innerText()).includes('My Bot'), 'the stored default back');
    await closePage(page);

    // Saved hours can be switched off, and on again, keeping their times.
    const cases = [
      { stored: true, want: false },
      { stored: false, want: true },
    ];
    for (const c of cases) {
      h.server.setMethod('delivery.preferences.get', { preferences: { quiet_hours: { enabled: c.stored, start: '22:00', end: '07:00', critical_bypass: false } } });
      page = await open('notifications');
      const toggle = page.getByTestId('quiet-enabled');
      await until(async () => (await toggle.getAttribute('aria-checked')) === String(c.stored), `shown ${c.stored}`);
      const from = h.server.calls.length;
      await toggle.click();
      await waitToast(page, 'Quiet hours saved');
      assert.deepEqual(paramsOf(h, 'delivery.preferences.set', from), [{ quiet_hours: { enabled: c.want, start: '22:00', end: '07:00', critical_bypass: false } }]);
      await closePage(page);
    }
  });

  test('notifications: quiet hours saved after a failed load keep the stored bypass, or are not saved', async () => {
    h.server.setMethod('channel.list', { accounts: [] });
    h.server.setMethod('delivery.preferences.set', { ok: true });
    const refused = { $error: { code: -32000, message: 'failed to load preferences' } };
    const stored = { preferences: { quiet_hours: { enabled: false, start: '', end: '', critical_bypass: true } } };
    // The load on opening fails; the save then reads the preferences again,
    // with this answer.
    const cases = [
      { name: 'read at the save', atSave: stored, toast: 'Quiet hours saved', want: [{ quiet_hours: { enabled: true, start: '22:00', end: '07:00', critical_bypass: true } }] },
      { name: 'unreadable at the save', atSave: refused, toast: 'Failed to save quiet hours', want: [] },
    ];
    for (const c of cases) {
      let gets = 0;
      h.server.setMethod('delivery.preferences.get', () => (++gets === 1 ? refused : c.atSave));
      // Opened once (no reload for the configuration): one load, refused.
      const page = await open('notifications', { methods: { 'config.list': { items: [] } } });
      await until(() => gets === 1, `${c.name}: the load`);
      await setTime(page, 'quiet-from', '22:00');
      await setTime(page, 'quiet-to', '07:00');
      const mark = h.server.calls.length;
      await page.getByRole('button', { name: 'Save quiet hours' }).click();
      await waitToast(page, c.toast);
      assert.deepEqual(paramsOf(h, 'delivery.preferences.set', mark), c.want, c.name);
      await closePage(page);
    }
  });

  test('appearance and about', async () => {
    const page = await open('appearance');
    // The section replaces the loading state once the configuration has come.
    await page.getByRole('switch', { name: 'Reduce motion' }).waitFor();
    assert.match(await region(page).innerText(), /Launch at login\s+Start Ostrel I\/O when you log in to this computer/);
    await page.getByRole('switch', { name: 'Reduce motion' }).click();
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-reduce-motion')), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('ot-pref-reduceMotion')), 'true');
    const transition = await page.getByRole('switch', { name: 'Reduce motion' }).evaluate((e) => getComputedStyle(e).transitionDuration);
    assert.match(transition, /^0s/);
    await page.getByRole('switch', { name: 'Film grain effect' }).click();
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-no-film-grain')), true);
    await screenshot(page, 'settings-appearance');
    await page.getByRole('button', { name: 'About' }).click();
    await until(async () => (await page.getByTestId('about-version').innerText()) === '1.1.2', 'version');
    await until(async () => /ok\s+3\/5 configured/.test(await region(page).innerText()), 'the configuration health');
    const about = await region(page).innerText();
    assert.match(about, /Platform\s+Linux/);
    assert.match(about, /Server\s+Running/);
    assert.match(about, /ok\s+3\/5 configured/);
    assert.match(about, /Log files\s+Open the log directory in the file manager/);
    await screenshot(page, 'settings-about');
    await closePage(page);
  });
});
