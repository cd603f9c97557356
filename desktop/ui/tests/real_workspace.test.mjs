// The context files and skills pages against the real server, its workspace
// holding SOUL.md and one skill: both show active, and after Disable on each
// and a reload both read disabled.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { readyCommands, waitForListeners } from './support/bridge.mjs';
import { browserSkipReason, closePage, launch, openPage, screenshot, until } from './support/browser.mjs';
import { realServerSkipReason, startRealServer } from './support/real_server.mjs';
import { startUiServer } from './support/ui_server.mjs';

const skip = browserSkipReason() ?? realServerSkipReason();

describe('workspace pages against the real server', { skip: skip ?? false }, () => {
  const h = {};
  before(async () => {
    h.browser = await launch();
    h.ui = await startUiServer();
    h.server = await startRealServer({
      rules: () => [{ when: {}, reply: { text: 'ok' } }],
      prepare: (workspace) => {
        writeFileSync(join(workspace, 'SOUL.md'), '# Soul\n\nCalm and precise.\n');
        mkdirSync(join(workspace, '.skills'));
        writeFileSync(join(workspace, '.skills', 'greeting.md'), '---\nname: greeting\ndescription: Greets the user\n---\nSay hello first.\n');
      },
    });
  });
  after(async () => {
    await h.browser?.close();
    await h.ui?.close();
    await h.server?.close();
  });

  test('SOUL.md and a skill wait for approval, show active once approved, and stay disabled across a reload once disabled', { timeout: 300_000 }, async (t) => {
    // Both lists are served: an unwired manager ("not configured", "method
    // not found") fails here rather than being passed over.
    for (const method of ['workspace.list', 'skills.list']) {
      const r = await fetch(`${h.server.url}/rpc`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${h.server.token}` },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params: {} }),
      }).then((res) => res.json());
      assert.equal(r.error, undefined, `${method}: ${JSON.stringify(r.error)}`);
    }
    const page = await openPage(h.browser, readyCommands(h.server.url, h.server.token));
    const open = async (path) => {
      await page.goto(h.ui.url + path);
      await waitForListeners(page, ['desktop:state-changed']);
    };

    await open('/context');
    const soul = page.getByRole('region', { name: 'SOUL.md details' });
    const status = soul.getByTestId('file-status');
    // A file found on disk waits for the user's approval before it counts.
    await until(async () => (await status.count()) === 1 && (await status.innerText()) === 'pending', 'SOUL.md pending', 30_000);
    await soul.getByRole('button', { name: 'Approve' }).click();
    await until(async () => (await status.innerText()) === 'active', 'SOUL.md active', 30_000);
    await screenshot(page, 'real-context-active');
    await soul.getByRole('button', { name: 'Disable' }).click();
    await until(async () => (await status.innerText()) === 'disabled', 'SOUL.md disabled');
    await page.reload();
    await waitForListeners(page, ['desktop:state-changed']);
    await until(async () => (await status.count()) === 1 && (await status.innerText()) === 'disabled', 'SOUL.md disabled after the reload', 30_000);
    await screenshot(page, 'real-context-disabled');

    await open('/skills');
    const card = page.locator('[data-testid=skill-card][data-name="greeting"]');
    const badge = card.getByTestId('skill-status');
    // So does a new skill, until it is enabled.
    await until(async () => (await badge.count()) === 1 && (await badge.innerText()) === 'pending', 'the skill pending', 30_000);
    await card.getByRole('button', { name: 'Enable' }).click();
    await until(async () => (await badge.innerText()) === 'active', 'the skill active', 30_000);
    await screenshot(page, 'real-skills-active');
    await card.getByRole('button', { name: 'Disable' }).click();
    await until(async () => (await badge.innerText()) === 'disabled', 'the skill disabled');
    await page.reload();
    await waitForListeners(page, ['desktop:state-changed']);
    await until(async () => (await badge.count()) === 1 && (await badge.innerText()) === 'disabled', 'the skill disabled after the reload', 30_000);
    await screenshot(page, 'real-skills-disabled');
    assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), []);
    await closePage(page);
  });
});
