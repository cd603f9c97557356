// The skills, context files and plugins pages in the real build, with a fake
// desktop bridge and a fake server whose answers each test sets.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { calls, readyCommands, waitForListeners } from './support/bridge.mjs';
import { closePage, openPage, screenshot, until } from './support/browser.mjs';
import { heldAnswers } from './support/fake_server.mjs';
import { browserSuite } from './support/suite.mjs';

const SHELL_EVENTS = ['desktop:state-changed', 'tray:navigate'];

browserSuite('extension pages', {}, (h) => {
  async function boot(path, extra = {}) {
    h.server.setMethod('db.status', { state: 'ready', host: 'localhost', database: 'ostrel', server_version: '17.2' });
    h.server.setMethod('config.list', { items: [] });
    const page = await openPage(h.browser, { ...readyCommands(h.server.url, h.server.token), ...extra });
    await page.goto(h.ui.url + path);
    await waitForListeners(page, SHELL_EVENTS);
    return page;
  }
  /** The server calls made from now on, as [method, params]. */
  function record() {
    const from = h.server.calls.length;
    return (method) => h.server.calls.slice(from).filter((c) => !method || c.method === method).map((c) => [c.method, c.params]);
  }
  const toast = (page, text) => page.getByTestId('toast').filter({ hasText: text }).first().waitFor();

  // ---- Skills ----

  const SKILLS = [
    { name: 'deploy', description: 'Ships the build', status: 'active', always_active: true, source: 'workspace', path: '.skills/deploy.md', file_size: 2048 },
    { name: 'review', description: 'Reviews code', status: 'pending', always_active: false, source: 'workspace', path: '.skills/review.md', file_size: 900 },
    { name: 'legacy', description: '', status: 'disabled', always_active: true, source: 'workspace', path: '.skills/legacy.md', file_size: 10 },
    { name: 'lint', description: 'Lints files', status: 'active', always_active: false, source: 'plugin', plugin_name: '' },
  ];
  const noScan = { added: [], changed: [], removed: [], total: 4 };
  function skillsServer({ skills = SKILLS, mode = 'auto-accept', scan = noScan } = {}) {
    h.server.setMethod('skills.list', () => ({ skills: structuredClone(skills), mode }));
    h.server.setMethod('skills.scan', scan);
  }
  const chipCount = (page, filter) => page.locator(`[data-filter="${filter}"] .count`).allInnerTexts();

  test('skills load after a rescan, count by status and scan with toasts', async () => {
    skillsServer();
    const seen = record();
    const page = await boot('/skills');
    await page.getByTestId('skill-card').first().waitFor();
    assert.deepEqual(seen().filter(([m]) => m.startsWith('skills.')).map(([m]) => m), ['skills.scan', 'skills.list']);
    // A disabled always-active skill counts as Disabled, not Always-On.
    assert.deepEqual(
      { all: await chipCount(page, 'all'), active: await chipCount(page, 'active'), always: await chipCount(page, 'always-on'), pending: await chipCount(page, 'pending'), disabled: await chipCount(page, 'disabled') },
      { all: ['4'], active: ['2'], always: ['1'], pending: ['1'], disabled: ['1'] },
    );
    assert.match(await page.locator('.page-header .description').innerText(), /2 active skills/);
    assert.equal(await page.getByTestId('mode-badge').innerText(), 'Auto-Accept');
    const card = (name) => page.locator(`[data-testid=skill-card][data-name="${name}"]`);
    assert.equal(await card('deploy').getByTestId('skill-size').innerText(), '2.0 KB');
    assert.equal(await card('review').getByTestId('skill-size').innerText(), '900 B');
    assert.equal(await card('lint').getByTestId('skill-source').innerText(), 'plugin');
    assert.match(await card('legacy').innerText(), /No description/);
    await page.locator('[data-filter="always-on"]').click();
    assert.deepEqual(await page.locator('[data-testid=skill-card]').evaluateAll((els) => els.map((e) => e.dataset.name)), ['deploy']);
    await page.locator('[data-filter="all"]').click();
    await screenshot(page, 'skills-list');

    h.server.setMethod('skills.scan', { added: ['new-one'], changed: [], removed: ['gone'], total: 4 });
    await page.getByRole('button', { name: 'Scan Disk' }).click();
    await toast(page, 'Scan complete: 2 changes detected');
    assert.match(await page.getByTestId('scan-banner').innerText(), /1 added · 1 removed · 4 total/);
    await screenshot(page, 'skills-scan-banner');
    await page.getByRole('button', { name: 'Dismiss scan result' }).click();
    await until(async () => (await page.getByTestId('scan-banner').count()) === 0, 'banner dismissed');

    h.server.setMethod('skills.scan', noScan);
    await page.getByRole('button', { name: 'Scan Disk' }).click();
    await toast(page, 'No changes detected');
    assert.equal(await page.getByTestId('scan-banner').count(), 0);
    await closePage(page);
  });

  test('skills filters combine; Clear filters resets status, source and search', async () => {
    skillsServer({ mode: 'controlled' });
    const page = await boot('/skills');
    await page.getByTestId('skill-card').first().waitFor();
    assert.equal(await page.getByTestId('mode-badge').innerText(), 'Controlled');
    await page.locator('[data-filter="active"]').click();
    await page.getByTestId('source-filter').click();
    await page.getByRole('option', { name: 'Plugin' }).click();
    assert.deepEqual(await page.locator('[data-testid=skill-card]').evaluateAll((els) => els.map((e) => e.dataset.name)), ['lint']);
    // Only workspace skills hold the text.
    await page.getByRole('textbox', { name: 'Search skills...' }).fill('  SHIPS ');
    await page.getByText('No skills match your filters').waitFor();
    await screenshot(page, 'skills-no-match');
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await until(async () => (await page.locator('[data-testid=skill-card]').count()) === 4, 'all four skills');
    assert.equal(await page.getByRole('textbox', { name: 'Search skills...' }).inputValue(), '');
    assert.equal(await page.getByTestId('source-filter').innerText(), 'All sources');
    assert.equal(await page.locator('[data-filter="all"]').getAttribute('aria-pressed'), 'true');
    await closePage(page);
  });

  test('skills with no records, and a failed list with Retry', async () => {
    h.server.setMethod('skills.list', { skills: [], mode: 'auto-accept' });
    h.server.setMethod('skills.scan', noScan);
    let page = await boot('/skills');
    await page.getByText('No skills yet').waitFor();
    await screenshot(page, 'skills-empty');
    await closePage(page);

    h.server.setMethod('skills.list', { $error: { code: -32000, message: 'skills manager exploded' } });
    page = await boot('/skills');
    const alert = page.getByTestId('load-error');
    await alert.waitFor();
    assert.match(await alert.innerText(), /skills manager exploded/);
    await screenshot(page, 'skills-error');
    skillsServer();
    await alert.getByRole('button', { name: 'Retry' }).click();
    await page.getByTestId('skill-card').first().waitFor();
    await closePage(page);
  });

  test("a pending skill's Enable sends one request and turns the badge active without a reload", async () => {
    skillsServer();
    const enable = heldAnswers();
    h.server.setMethod('skills.enable', enable.entry);
    const page = await boot('/skills');
    const card = page.locator('[data-testid=skill-card][data-name="review"]');
    await card.waitFor();
    assert.deepEqual(await card.getByRole('button').allInnerTexts(), ['Disable', 'Enable']);
    const seen = record();
    await card.getByRole('button', { name: 'Enable' }).dblclick();
    await card.getByRole('status').waitFor();
    // The store refuses a second action on the same name while the first runs.
    assert.equal(await page.evaluate(() => document.querySelectorAll('[data-name="review"] button').length), 0);
    await until(() => enable.count() === 1, 'the enable call');
    enable.release({ ok: true, name: 'review', status: 'active' });
    await until(async () => (await card.getByTestId('skill-status').innerText()) === 'active', 'badge active');
    await toast(page, 'Skill "review" enabled');
    assert.deepEqual(seen('skills.enable'), [['skills.enable', { name: 'review' }]]);
    assert.deepEqual(seen('skills.list'), []);

    h.server.setMethod('skills.disable', { $error: { code: -32000, message: 'skill locked' } });
    await card.getByRole('button', { name: 'Disable' }).click();
    await toast(page, 'Failed to disable: skill locked');
    assert.equal(await card.getByTestId('skill-status').innerText(), 'active');
    await closePage(page);
  });

  // ---- Context files ----

  const FILES = [
    { name: 'SOUL.md', path: 'SOUL.md', content_hash: 'abcdef0123456789abcd', file_size: 1536, status: 'active', discovered_at: '2026-01-01T00:00:00Z', updated_at: '2026-01-01T00:00:00Z' },
    { name: 'OWNER.md', path: 'OWNER.md', content_hash: '9999888877776666', file_size: 2_097_152, status: 'pending', discovered_at: '2026-01-01T00:00:00Z', updated_at: '2026-01-01T00:00:00Z' },
  ];
  function contextServer({ files = FILES, mode = 'auto-accept' } = {}) {
    h.server.setMethod('server.info', { workspace_dir: '/home/me/ws' });
    h.server.setMethod('workspace.scan', { added: [], changed: [], removed: [], total: 2 });
    h.server.setMethod('workspace.list', () => ({ files: structuredClone(files), mode, scanned_at: '2026-01-01T00:00:00Z' }));
    h.server.setMethod('workspace.history', (p) => ({
      versions: [{ id: 1, file_name: p.name, content_hash: 'feedfacecafe0000', file_size: 900, approved: true, created_at: '2026-01-01T00:00:00Z' }],
    }));
  }
  const nav = (page, name) => page.getByRole('navigation', { name: 'Context files' }).locator(`[data-file="${name}"]`);
  const panel = (page, name) => page.getByRole('region', { name: `${name} details` });

  test('context files: dots, sizes, a missing file, and the history across files', async () => {
    contextServer({ mode: 'controlled' });
    const page = await boot('/context', { 'plugin:opener|reveal_item_in_dir': null });
    await panel(page, 'SOUL.md').waitFor();
    assert.equal(await nav(page, 'SOUL.md').locator('[data-status]').getAttribute('data-status'), 'success');
    assert.equal(await nav(page, 'OWNER.md').locator('[data-status]').getAttribute('data-status'), 'warning');
    assert.equal(await nav(page, 'AGENTS.md').locator('[data-status]').count(), 0);
    assert.match(await page.locator('.page-header .description').innerText(), /1 active file(?!s)/);
    assert.equal(await page.getByTestId('mode-badge').innerText(), 'Controlled');
    assert.equal(await page.getByTestId('file-size').innerText(), '1.5 KB');
    await screenshot(page, 'context-soul');

    await page.getByRole('button', { name: 'Open in the file manager' }).click();
    await until(async () => (await calls(page, 'plugin:opener|reveal_item_in_dir')).length === 1, 'reveal');
    assert.deepEqual((await calls(page, 'plugin:opener|reveal_item_in_dir'))[0].args, { paths: ['/home/me/ws/SOUL.md'] });

    await page.getByRole('button', { name: 'Version History' }).click();
    const version = page.getByTestId('version');
    await version.waitFor();
    assert.match(await version.innerText(), /feedfacecafe\s+900 B\s+approved/);
    await nav(page, 'OWNER.md').click();
    await panel(page, 'OWNER.md').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Version History' }).getAttribute('aria-expanded'), 'false');
    assert.equal(await page.getByTestId('history').count(), 0);
    assert.equal(await page.getByTestId('file-size').innerText(), '2.0 MB');

    await nav(page, 'AGENTS.md').click();
    const state = panel(page, 'AGENTS.md').getByTestId('file-state');
    await state.waitFor();
    assert.match(await state.innerText(), /File not found on disk\s+Create an AGENTS\.md file in your workspace root to control agent behavior\./);
    assert.equal(await panel(page, 'AGENTS.md').getByRole('button', { name: 'Open in the file manager' }).count(), 0);
    await screenshot(page, 'context-missing');
    await closePage(page);
  });

  test('approving a pending file reloads the list and its history is asked for again', async () => {
    contextServer();
    const page = await boot('/context');
    await nav(page, 'OWNER.md').click();
    const owner = panel(page, 'OWNER.md');
    await owner.getByText('A new version was detected on disk and requires approval.').waitFor();
    assert.match(await owner.innerText(), /Hash: 999988887777\b/);
    await screenshot(page, 'context-pending');
    const history = owner.getByRole('button', { name: 'Version History' });
    const seen = record();
    await history.click();
    await owner.getByTestId('version').waitFor();
    await history.click();

    const approved = FILES.map((f) => (f.name === 'OWNER.md' ? { ...f, status: 'active' } : f));
    h.server.setMethod('workspace.approve', () => {
      contextServer({ files: approved });
      return { ok: true, name: 'OWNER.md' };
    });
    await owner.getByRole('button', { name: 'Approve' }).click();
    await toast(page, '"OWNER.md" approved');
    await until(async () => (await owner.getByTestId('file-status').innerText()) === 'active', 'OWNER.md active');
    await history.click();
    await owner.getByTestId('version').waitFor();
    assert.deepEqual(seen('workspace.approve'), [['workspace.approve', { name: 'OWNER.md' }]]);
    assert.deepEqual(seen('workspace.history'), [['workspace.history', { name: 'OWNER.md' }], ['workspace.history', { name: 'OWNER.md' }]]);
    assert.ok(seen('workspace.list').length >= 1, 'the list reloads after the approval');

    h.server.setMethod('workspace.disable', { ok: true, name: 'OWNER.md', status: 'disabled' });
    await owner.getByRole('button', { name: 'Disable' }).click();
    await owner.getByText("This file is disabled and won't be included in context.").waitFor();
    await toast(page, '"OWNER.md" disabled');
    await closePage(page);
  });

  test('a context scan reporting one change toasts it and shows the banner; a failed list offers Retry', async () => {
    contextServer();
    const page = await boot('/context');
    await panel(page, 'SOUL.md').waitFor();
    h.server.setMethod('workspace.scan', { added: [], changed: ['SOUL.md'], removed: [], total: 3 });
    await page.getByRole('button', { name: 'Scan Disk' }).click();
    await toast(page, 'Scan complete: 1 change detected');
    assert.equal(await page.getByTestId('scan-banner').innerText(), '1 changed · 3 total');
    await closePage(page);

    h.server.setMethod('workspace.list', { $error: { code: -32603, message: 'workspace manager not configured' } });
    const failed = await boot('/context');
    await failed.getByTestId('load-error').waitFor();
    contextServer();
    await failed.getByRole('button', { name: 'Retry' }).click();
    await panel(failed, 'SOUL.md').waitFor();
    await closePage(failed);
  });

  // ---- Plugins ----

  const PLUGINS = [
    { name: 'alpha', version: '1.0.0', state: 'discovered', approved: false, tool_count: 2, skill_count: 1, author: 'Acme Labs', code_hash: 'a1'.repeat(32) },
    { name: 'beta', version: '0.2.0', state: 'approved', approved: true, has_config: true, configured: false },
    { name: 'gamma', version: '3.1.0', state: 'ready', approved: true, description: 'Runs things', tool_count: 1 },
    { name: 'delta', state: 'failed', approved: true },
    { name: 'epsilon', state: 'crashed', approved: true },
    { name: 'zeta', state: 'stopped', approved: true },
    { name: 'eta', state: 'approved', approved: true, has_config: false },
    { name: 'theta', state: 'starting', approved: true },
  ];
  const pluginsServer = (plugins = PLUGINS) => h.server.setMethod('plugin.list', () => ({ plugins: structuredClone(plugins) }));
  const pcard = (page, name) => page.locator(`[data-testid=plugin-card][data-name="${name}"]`);

  test('each plugin card offers the action of its display state; counts look at the raw state', async () => {
    pluginsServer();
    const page = await boot('/plugins');
    await pcard(page, 'alpha').waitFor();
    const cases = [
      ['alpha', 'Pending', ['Approve']],
      ['beta', 'Needs Config', ['Configure']],
      ['gamma', 'Running', ['Configure']],
      ['delta', 'Failed', ['Restart']],
      ['epsilon', 'Crashed', ['Restart']],
      ['zeta', 'Stopped', ['Start']],
      ['eta', 'Approved', ['Start']],
      ['theta', 'Starting', []],
    ];
    for (const [name, badge, actions] of cases) {
      const card = pcard(page, name);
      assert.match(await card.innerText(), new RegExp(badge), name);
      assert.deepEqual(await card.getByRole('button').allInnerTexts(), actions, name);
    }
    // needs_config is the primary button; running's Configure is ghost.
    assert.match(await pcard(page, 'beta').getByRole('button').getAttribute('class'), /btn-primary/);
    assert.match(await pcard(page, 'gamma').getByRole('button').getAttribute('class'), /btn-ghost/);
    assert.match(await pcard(page, 'alpha').innerText(), /2 tools\s+1 skill(?!s)/);
    assert.deepEqual(
      { all: await chipCount(page, 'all'), running: await chipCount(page, 'running'), approved: await chipCount(page, 'approved'), pending: await chipCount(page, 'pending'), failed: await chipCount(page, 'failed') },
      { all: ['8'], running: ['1'], approved: ['2'], pending: ['1'], failed: ['2'] },
    );
    assert.match(await page.locator('.page-header .description').innerText(), /1 running plugin(?!s)/);
    await screenshot(page, 'plugins-list');

    await page.getByRole('textbox', { name: 'Search plugins...' }).fill('ACME');
    assert.deepEqual(await page.locator('[data-testid=plugin-card]').evaluateAll((els) => els.map((e) => e.dataset.name)), ['alpha']);
    await page.getByRole('textbox', { name: 'Search plugins...' }).fill('   ');
    await until(async () => (await page.locator('[data-testid=plugin-card]').count()) === 8, 'spaces show everything');
    await page.locator('[data-filter="failed"]').click();
    await page.getByRole('textbox', { name: 'Search plugins...' }).fill('nothing like it');
    await page.getByText('No plugins match your filters').waitFor();
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await until(async () => (await page.locator('[data-testid=plugin-card]').count()) === 8, 'full list again');
    await closePage(page);
  });

  test('plugin card actions: one approve for two clicks, Start stays on the list, a card click opens the page', async () => {
    pluginsServer();
    const approve = heldAnswers();
    h.server.setMethod('plugin.approve', approve.entry);
    h.server.setMethod('plugin.start', {});
    const page = await boot('/plugins');
    const seen = record();
    await pcard(page, 'alpha').getByRole('button', { name: 'Approve' }).dblclick();
    await pcard(page, 'alpha').getByRole('status').waitFor();
    await until(() => approve.count() === 1, 'the approve call');
    approve.release({});
    await toast(page, 'Plugin "alpha" approved');
    assert.deepEqual(seen('plugin.approve'), [['plugin.approve', { name: 'alpha', code_hash: 'a1'.repeat(32) }]]);
    assert.match(await pcard(page, 'alpha').innerText(), /Approved/);

    await pcard(page, 'zeta').getByRole('button', { name: 'Start' }).click();
    await toast(page, 'Plugin "zeta" started');
    assert.deepEqual(seen('plugin.start'), [['plugin.start', { name: 'zeta' }]]);
    assert.match(page.url(), /\/plugins$/);

    h.server.setMethod('plugin.info', (p) => ({ plugin: { ...PLUGINS[0], name: p.name } }));
    await pcard(page, 'gamma').locator('h3').click();
    await page.waitForURL(/\/plugins\/gamma$/);
    await closePage(page);
  });

  test('a server without plugin support shows the empty state; another failure shows the error', async () => {
    h.server.setMethod('plugin.list', { $error: { code: -32603, message: 'plugin handler not configured' } });
    let page = await boot('/plugins');
    await page.getByText('No plugins discovered').waitFor();
    assert.equal(await page.getByTestId('load-error').count(), 0);
    await screenshot(page, 'plugins-empty');
    await closePage(page);

    h.server.setMethod('plugin.list', { $error: { code: -32000, message: 'plugin registry corrupt' } });
    page = await boot('/plugins');
    await page.getByTestId('load-error').getByText('plugin registry corrupt').waitFor();
    await page.getByRole('button', { name: 'Scan' }).click();
    await toast(page, 'Scan failed: plugin registry corrupt');
    await closePage(page);
  });

  test('the palette scan entries run the scans and open the pages', async () => {
    skillsServer();
    contextServer();
    pluginsServer();
    const page = await boot('/');
    await page.getByTestId('app').waitFor();
    const seen = record();
    for (const [entry, url, method] of [
      ['Scan Skills', /\/skills$/, 'skills.scan'],
      ['Scan Context Files', /\/context$/, 'workspace.scan'],
      ['Scan for Plugins', /\/plugins$/, 'plugin.list'],
    ]) {
      await page.keyboard.press('Control+k');
      await page.keyboard.type(entry);
      await page.keyboard.press('Enter');
      await page.waitForURL(url);
      await until(() => seen(method).length > 0, method);
    }
    await toast(page, 'No changes detected');
    await closePage(page);
  });
});
