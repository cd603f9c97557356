// The skills, context-files and plugins stores and the setup's pure rules,
// from the test build of the client modules with a fake bridge and server.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readyCommands } from './support/bridge.mjs';
import { closePage, openPage, until } from './support/browser.mjs';
import { heldAnswers } from './support/fake_server.mjs';
import { browserSuite } from './support/suite.mjs';
import { FIXTURES_DIR } from './support/ui_server.mjs';

browserSuite('page stores', { dir: FIXTURES_DIR }, (h) => {
  async function client() {
    const page = await openPage(h.browser, readyCommands(h.server.url, h.server.token));
    await page.goto(h.ui.url + '/client.html');
    await page.waitForFunction(() => window.__ready === true);
    return page;
  }

  test('a second action on a name is refused while the first runs, in each store', async () => {
    const page = await client();
    const cases = [
      ['skills', 'skillsStore', 'enableSkill', 'isSkillToggling', 'skills.enable'],
      ['context files', 'contextStore', 'disableContextFile', 'isContextFileToggling', 'workspace.disable'],
      ['context approval', 'contextStore', 'approveContextFile', 'isContextFileApproving', 'workspace.approve'],
      ['plugins', 'pluginsStore', 'stopPlugin', 'isPluginBusy', 'plugin.stop'],
    ];
    h.server.setMethod('workspace.list', { files: [] });
    h.server.setMethod('workspace.scan', {});
    h.server.setMethod('server.info', { workspace_dir: '/ws' });
    for (const [name, store, action, busy, method] of cases) {
      const answer = heldAnswers();
      h.server.setMethod(method, answer.entry);
      const before = h.server.calls.filter((c) => c.method === method).length;
      await page.evaluate(([s, a]) => {
        window.__first = window.__ui[s][a]('x');
      }, [store, action]);
      await until(() => answer.count() === 1, `${name}: the first call`);
      const second = await page.evaluate(([s, a, b]) => Promise.all([window.__ui[s][a]('x'), window.__ui[s][b]('x'), window.__ui[s][b]('y')]), [store, action, busy]);
      assert.deepEqual(second, [false, true, false], name);
      answer.release({ ok: true });
      assert.equal(await page.evaluate(() => window.__first), true, name);
      assert.equal(await page.evaluate(([s, b]) => window.__ui[s][b]('x'), [store, busy]), false, `${name}: free again`);
      assert.equal(h.server.calls.filter((c) => c.method === method).length - before, 1, `${name}: one request`);
    }
    await closePage(page);
  });

  test('a load overtaken by a newer one, or by a reset, leaves no trace', async () => {
    const page = await client();
    const list = heldAnswers();
    h.server.setMethod('skills.scan', { added: [], changed: [], removed: [] });
    h.server.setMethod('skills.list', list.entry);
    const skills = () => page.evaluate(() => JSON.parse(JSON.stringify(window.__ui.skillsStore.getSkillsStore().skills)).map((s) => s.name));
    await page.evaluate(() => {
      window.__first = window.__ui.skillsStore.loadSkills();
    });
    await until(() => list.count() === 1, 'the first list');
    await page.evaluate(() => {
      window.__second = window.__ui.skillsStore.loadSkills();
    });
    await until(() => list.count() === 2, 'the second list');
    list.release({ skills: [{ name: 'old', status: 'active' }], mode: 'controlled' });
    list.release({ skills: [{ name: 'new', status: 'active' }], mode: 'auto-accept' });
    await page.evaluate(() => Promise.all([window.__first, window.__second]));
    assert.deepEqual(await skills(), ['new']);
    assert.equal(await page.evaluate(() => window.__ui.skillsStore.getSkillsStore().mode), 'auto-accept');

    // The page goes away while a load runs: its answer must not refill the store.
    await page.evaluate(() => {
      window.__late = window.__ui.skillsStore.loadSkills();
      window.__ui.skillsStore.setSkillSearch('abc');
    });
    await until(() => list.count() === 1, 'the late list');
    await page.evaluate(() => window.__ui.skillsStore.resetSkillsStore());
    list.release({ skills: [{ name: 'late', status: 'active' }], mode: 'controlled' });
    await page.evaluate(() => window.__late);
    assert.deepEqual(await skills(), []);
    const s = await page.evaluate(() => {
      const st = window.__ui.skillsStore.getSkillsStore();
      return { mode: st.mode, loading: st.loading, search: st.searchQuery, status: st.filterStatus };
    });
    assert.deepEqual(s, { mode: 'auto-accept', loading: false, search: '', status: 'all' });
    await closePage(page);
  });

  test('display states, file sizes, key prefixes and pending settings follow their tables', async () => {
    const page = await client();
    const got = await page.evaluate(() => {
      const { pluginsStore, files, setup, dbForm } = window.__ui;
      return {
        states: [
          { state: 'ready' }, { state: 'approved', has_config: true, configured: false }, { state: 'approved', has_config: true, configured: true },
          { state: 'approved' }, { state: 'discovered' }, { state: 'crashed' },
        ].map(pluginsStore.pluginDisplayState),
        sizes: [0, 900, 1023, 1024, 1536, 2048, 1_048_575, 1_048_576, 2_097_152].map((n) => files.formatFileSize(n)),
        versionSizes: [900, 2_097_152].map((n) => files.formatFileSize(n, { megabytes: false })),
        keys: ['sk-ant-api03-x', 'sk-proj-x', 'sk-x', 'AIzaSy', 'gsk_x', ''].map((k) => setup.providerForKey(k)?.id ?? null),
        pending: setup.withPending(
          [{ key: 'paths.workspace', value: '/a' }, { key: 'llm.provider', value: 'openai' }],
          [{ key: 'paths.workspace', value: '/b' }],
        ),
        ports: ['0', '1', '65535', '65536', 'abc', ' 5434 ', '54.3', '-1'].map(dbForm.parsePort),
      };
    });
    assert.deepEqual(got.states, ['running', 'needs_config', 'approved', 'approved', 'pending', 'crashed']);
    assert.deepEqual(got.sizes, ['0 B', '900 B', '1023 B', '1.0 KB', '1.5 KB', '2.0 KB', '1024.0 KB', '1.0 MB', '2.0 MB']);
    assert.deepEqual(got.versionSizes, ['900 B', '2048.0 KB']);
    assert.deepEqual(got.keys, ['anthropic', 'openai', 'openai', 'gemini', null, null]);
    assert.deepEqual(got.pending, [{ key: 'llm.provider', value: 'openai' }, { key: 'paths.workspace', value: '/b' }]);
    assert.deepEqual(got.ports, [null, 1, 65535, null, null, 5434, null, null]);
    await closePage(page);
  });
});
