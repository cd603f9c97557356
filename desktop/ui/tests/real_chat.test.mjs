// A chat through the UI against the real server, its agent talking to the
// fake OpenAI by rules: streaming, a tool call, the stored conversation after
// a reload, a second question on the reloaded conversation, a question
// asked again on an earlier answer, whose first branch opens with its answer,
// and a conversation left while it answers (reloaded, switched away from,
// stopped), which ends showing what the server stored.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { readyCommands, waitForListeners } from './support/bridge.mjs';
import { browserSkipReason, closePage, launch, openPage, screenshot, until } from './support/browser.mjs';
import { realServerSkipReason, startRealServer } from './support/real_server.mjs';
import { startUiServer } from './support/ui_server.mjs';

const FINAL = 'The notes file says hello from the workspace, and nothing else of note.';
// An answer that takes seconds to stream, for leaving it in the middle.
const SLOW = 'Once upon a time a small server kept every word it was told, and each time someone came back to ask, it had the whole story ready, from the first word to the last.';
const skip = browserSkipReason() ?? realServerSkipReason();

describe('chat against the real server', { skip: skip ?? false }, () => {
  const h = {};
  before(async () => {
    h.browser = await launch();
    h.ui = await startUiServer();
    h.server = await startRealServer({
      rules: (workspace) => {
        h.notes = join(workspace, 'notes.txt');
        writeFileSync(h.notes, 'hello from the workspace\n');
        return [
          { when: { user_contains: 'Read my notes' }, reply: { tool_calls: [{ id: 'call_read_1', name: 'read', arguments: JSON.stringify({ path: h.notes }) }] } },
          // Slow, small deltas so the text is seen growing.
          { when: { tool_result: true }, reply: { text: FINAL, text_piece: 3, write_delay_ms: 40 } },
          { when: { user_contains: 'Tell me my notes' }, reply: { text: FINAL, text_piece: 3, write_delay_ms: 40 } },
          { when: { user_contains: 'second question' }, reply: { text: 'Second answer.' } },
          { when: { user_contains: 'Opening ask' }, reply: { text: 'Opening reply.' } },
          { when: { user_contains: 'Original ask' }, reply: { text: 'Original reply.' } },
          { when: { user_contains: 'Edited ask' }, reply: { text: 'Edited reply.' } },
          { when: { user_contains: 'Slow story' }, reply: { text: SLOW, text_piece: 3, write_delay_ms: 150 } },
          // The same answer broken off a third of the way by the model.
          { when: { user_contains: 'Failing story' }, reply: { text: SLOW, text_piece: 3, write_delay_ms: 150, error_after_deltas: 20, error_message: 'the model went away' } },
          { when: {}, reply: { text: 'ok' } },
        ];
      },
    });
  });
  after(async () => {
    await h.browser?.close();
    await h.ui?.close();
    await h.server?.close();
  });

  const texts = (page) => page.locator('[data-testid=message]').evaluateAll((els) => els.map((e) => `${e.dataset.role}: ${e.querySelector('[data-testid=markdown]')?.textContent.trim() ?? e.querySelector('.bubble')?.textContent ?? ''}`));
  const answerParts = (page) =>
    page.locator('[data-role=assistant] :is([data-testid=message-text], [data-testid=tool-call])').evaluateAll((els) =>
      els.map((e) => (e.dataset.testid === 'tool-call' ? `tool:${e.dataset.tool}` : `text:${e.querySelector('[data-testid=markdown]').innerText.trim()}`)));
  const idle = (page) =>
    until(async () => (await page.locator('[data-streaming=true]').count()) === 0 && (await page.getByRole('textbox', { name: 'Chat message' }).isEnabled()), 'the answer finished', 60_000);
  async function send(page, text) {
    const box = page.getByRole('textbox', { name: 'Chat message' });
    await until(() => box.isEnabled(), 'composer enabled');
    await box.fill(text);
    await box.press('Enter');
  }

  test('a conversation streams, survives a reload and goes on', { timeout: 300_000 }, async (t) => {
    t.after(() => {
      if (process.env.OSTREL_UI_REAL_SERVER_LOG === '1') console.log(h.server.output());
    });
    const page = await openPage(h.browser, readyCommands(h.server.url, h.server.token));
    await page.goto(h.ui.url + '/chat');
    await waitForListeners(page, ['desktop:state-changed']);
    const newChat = async (name) => {
      await page.goto(h.ui.url + '/chat');
      await page.getByRole('button', { name: 'New Chat' }).click();
      await until(async () => /\/chat\/chat-[0-9a-f-]{36}$/.test(page.url()), 'a new conversation');
      await page.getByTestId('welcome').waitFor();
      await page.evaluate(() => {
        window.__seen = [];
        new MutationObserver(() => {
          const el = [...document.querySelectorAll('[data-role=assistant]')].at(-1);
          const md = el?.querySelector('[data-testid=markdown]');
          if (md) window.__seen.push({ text: md.textContent.trim(), streaming: el.dataset.streaming === 'true' });
          const tool = document.querySelector('[data-testid=tool-call]');
          if (tool && window.__seen.at(-1)?.tool !== tool.dataset.status) window.__seen.push({ tool: tool.dataset.status });
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      await screenshot(page, `real-chat-1-${name}`);
      return decodeURIComponent(page.url().split('/chat/')[1]);
    };

    const key = await newChat('new');
    await send(page, 'Read my notes please');
    await idle(page);
    // The run's text and tool events reach the page: an answer without them
    // is a broken event stream or runner, not something to pass over.
    assert.ok((await page.locator('[data-role=assistant]').count()) > 0, "the server's runner published no text or tool events");
    assert.ok((await page.getByTestId('tool-call').count()) > 0, "the server's runner ran no tool");
    {
      await screenshot(page, 'real-chat-2-tool');
      const tool = page.getByTestId('tool-call');
      const toolStates = (await page.evaluate(() => window.__seen)).filter((s) => s.tool).map((s) => s.tool);
      // A quick tool may start and end within one frame, so "running" need
      // not be seen; when it is, it comes before "done".
      assert.equal(toolStates.at(-1), 'done', `tool states ${JSON.stringify(toolStates)}`);
      assert.ok(toolStates.every((st) => st === 'running' || st === 'done'), `tool states ${JSON.stringify(toolStates)}`);
      assert.ok(toolStates.lastIndexOf('running') < toolStates.lastIndexOf('done'));
      assert.equal(await tool.getAttribute('data-tool'), 'read');
      assert.equal(await tool.getByTestId('tool-summary').innerText(), h.notes);
    }
    await until(async () => (await page.locator('[data-role=assistant] [data-testid=markdown]').allTextContents()).some((x) => x.trim() === FINAL), 'the final text', 60_000);
    await idle(page);
    await screenshot(page, 'real-chat-3-answer');
    const seen = await page.evaluate(() => window.__seen);
    const growing = seen.filter((s) => s.streaming && s.text && s.text !== FINAL && FINAL.startsWith(s.text));
    assert.ok(growing.length >= 2, `the text grew while streaming: ${JSON.stringify(seen.slice(0, 8))}`);
    const first = await texts(page);
    // The tool's card, then the answer that read its result, in that order.
    const order = await answerParts(page);
    assert.deepEqual(order, ['tool:read', `text:${FINAL}`]);

    await page.reload();
    // The stored conversation, once loaded, shows what streamed.
    await until(async () => (await texts(page)).length === first.length, 'the stored messages').catch(() => {});
    assert.deepEqual(await texts(page), first);
    assert.deepEqual(await answerParts(page), order, 'the same order after the reload');
    assert.equal(await page.getByTestId('tool-call').getAttribute('data-status'), 'done');
    assert.equal(await page.getByTestId('tool-summary').innerText(), h.notes);
    await screenshot(page, 'real-chat-4-reloaded');

    await send(page, 'A second question');
    await until(async () => (await texts(page)).at(-1) === 'assistant: Second answer.', 'the second answer', 60_000);
    await idle(page);
    await screenshot(page, 'real-chat-5-second');

    assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), []);
    await closePage(page);
  });

  /** A new conversation opened from the list: {page, key}. */
  async function openNewChat() {
    const page = await openPage(h.browser, readyCommands(h.server.url, h.server.token));
    await page.goto(h.ui.url + '/chat');
    await waitForListeners(page, ['desktop:state-changed']);
    await page.getByRole('button', { name: 'New Chat' }).click();
    await until(async () => /\/chat\/chat-[0-9a-f-]{36}$/.test(page.url()), 'a new conversation');
    return { page, key: decodeURIComponent(page.url().split('/chat/')[1]) };
  }

  // ---- Left in the middle of an answer ----

  /** The stored conversation as the page shows it: each turn's role and text. */
  async function storedTexts(key) {
    const res = await h.server.rpc('session.get', { session_key: key });
    return res.messages.filter((m) => (m.role === 'user' || m.role === 'assistant') && m.text_content.trim()).map((m) => `${m.role}: ${m.text_content.trim()}`);
  }
  async function startSlow(question) {
    const { page, key } = await openNewChat();
    await page.getByTestId('welcome').waitFor();
    await send(page, question);
    // Some of the answer, not all of it.
    await until(async () => {
      const shown = (await texts(page)).at(-1) ?? '';
      return shown.startsWith('assistant: Once') && shown !== `assistant: ${SLOW}`;
    }, 'the answer streaming', 60_000);
    return { page, key };
  }
  /** Waits for the answer's end, then for the page to show exactly what the server stored. */
  async function endsAsStored(page, key, question) {
    await idle(page);
    const want = [`user: ${question}`, `assistant: ${SLOW}`];
    await until(async () => JSON.stringify(await storedTexts(key)) === JSON.stringify(want), 'the stored conversation', 60_000);
    await until(async () => JSON.stringify(await texts(page)) === JSON.stringify(want), 'the page showing it', 20_000).catch(() => {});
    assert.deepEqual(await texts(page), want);
    assert.equal(await page.getByTestId('message-note').count(), 0);
  }

  test('reloaded in the middle of an answer, the page shows the question and ends with the whole answer', { timeout: 300_000 }, async () => {
    const question = 'Slow story, then a reload';
    const { page, key } = await startSlow(question);
    await page.reload();
    // The question is stored as the run starts: it shows while the answer goes on.
    await until(async () => (await texts(page))[0] === `user: ${question}`, 'the stored question', 20_000);
    assert.equal(await page.getByRole('button', { name: 'Stop showing this answer' }).count(), 1, 'still answering');
    await screenshot(page, 'real-left-1-reloaded');
    await endsAsStored(page, key, question);
    assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), []);
    await closePage(page);
  });

  test('reloaded in the middle of an answer that then fails, the page ends with what the server stored and the failure', { timeout: 300_000 }, async () => {
    const question = 'Failing story, then a reload';
    const { page, key } = await startSlow(question);
    await page.reload();
    await until(async () => (await texts(page))[0] === `user: ${question}`, 'the stored question', 20_000);
    await page.getByTestId('stream-error').waitFor({ timeout: 60_000 });
    await idle(page);
    // The run has ended: what the server holds of it is what it will hold.
    const stored = await storedTexts(key);
    assert.equal(stored[0], `user: ${question}`);
    await until(async () => JSON.stringify(await texts(page)) === JSON.stringify(stored), 'the page showing it', 20_000).catch(() => {});
    assert.deepEqual(await texts(page), stored);
    await screenshot(page, 'real-left-2-failed');
    await closePage(page);
  });

  test('switched away from while it answers and back, the page ends with the whole conversation', { timeout: 300_000 }, async () => {
    const question = 'Slow story, then another chat';
    const { page, key } = await startSlow(question);
    await page.locator('[data-nav=chat]').click();
    await until(async () => new URL(page.url()).pathname === '/chat', 'the list');
    await page.getByRole('button', { name: 'New Chat' }).click();
    await page.getByTestId('welcome').waitFor();
    await page.goBack();
    await page.goBack();
    await until(async () => new URL(page.url()).pathname === `/chat/${key}`, 'back in the conversation');
    await until(async () => (await texts(page))[0] === `user: ${question}`, 'the stored question', 20_000);
    await endsAsStored(page, key, question);
    await closePage(page);
  });

  test('an answer stopped, then the conversation opened again from the list, shows the whole answer', { timeout: 300_000 }, async () => {
    const question = 'Slow story, then stop';
    const { page, key } = await startSlow(question);
    await page.getByRole('button', { name: 'Stop showing this answer' }).click();
    await page.getByTestId('message-note').waitFor();
    // The run goes on to its end on the server.
    await until(async () => (await storedTexts(key)).length === 2, 'the run stored', 60_000);
    await page.locator('[data-nav=chat]').click();
    await page.locator(`[data-testid=session-row][data-key="${key}"]`).click();
    await until(async () => new URL(page.url()).pathname === `/chat/${key}`, 'the conversation again');
    await endsAsStored(page, key, question);
    await screenshot(page, 'real-left-3-reopened');
    await closePage(page);
  });

  test('an answer stopped and the conversation opened again at once: a note while it runs, then the whole answer by itself', { timeout: 300_000 }, async () => {
    const question = 'Slow story, then stop and reopen at once';
    const { page, key } = await startSlow(question);
    await page.getByRole('button', { name: 'Stop showing this answer' }).click();
    await page.getByTestId('message-note').waitFor();
    await page.locator('[data-nav=chat]').click();
    await page.locator(`[data-testid=session-row][data-key="${key}"]`).click();
    await until(async () => new URL(page.url()).pathname === `/chat/${key}`, 'the conversation again');
    await page.getByTestId('message-note').filter({ hasText: 'The answer is still being written on the server' }).waitFor({ timeout: 20_000 });
    assert.equal((await texts(page))[0], `user: ${question}`);
    await screenshot(page, 'real-left-4-reopened-at-once');
    await endsAsStored(page, key, question);
    await closePage(page);
  });

  test('an answer stopped, then a second question: once it is answered, the first answer shows whole too', { timeout: 300_000 }, async () => {
    const question = 'Slow story, then stop and ask again';
    const { page, key } = await startSlow(question);
    await page.getByRole('button', { name: 'Stop showing this answer' }).click();
    await page.getByTestId('message-note').waitFor();
    await send(page, 'A second question');
    const want = [`user: ${question}`, `assistant: ${SLOW}`, 'user: A second question', 'assistant: Second answer.'];
    await until(async () => JSON.stringify(await storedTexts(key)) === JSON.stringify(want), 'the stored conversation', 60_000);
    await idle(page);
    await until(async () => JSON.stringify(await texts(page)) === JSON.stringify(want), 'the page showing it', 20_000).catch(() => {});
    assert.deepEqual(await texts(page), want);
    await closePage(page);
  });

  test('an edited question keeps the first branch, which opens with its answer', { timeout: 300_000 }, async (t) => {
    t.after(() => {
      if (process.env.OSTREL_UI_REAL_SERVER_LOG === '1') console.log(h.server.output());
    });
    const { page, key } = await openNewChat();
    const answered = (text) => until(async () => (await texts(page)).at(-1) === `assistant: ${text}`, text, 60_000).then(() => idle(page));

    await send(page, 'Opening ask');
    await answered('Opening reply.');
    await send(page, 'Original ask');
    await answered('Original reply.');
    const firstBranch = await texts(page);
    const original = await h.server.rpc('session.get', { session_key: key });
    const originalLeaf = original.active_id;

    // The edit: the conversation goes back to the first answer and asks again.
    const opening = original.messages.find((m) => m.role === 'assistant' && m.text_content === 'Opening reply.');
    await h.server.rpc('session.navigate', { session_key: key, message_id: opening.id });
    await page.reload();
    await until(async () => (await texts(page)).length === 2, 'the branch up to the first answer');
    await send(page, 'Edited ask');
    await answered('Edited reply.');
    // The alternatives come with the stored conversation.
    await page.reload();
    await until(async () => (await page.getByTestId('branch-position').count()) === 1, 'the branch switcher');
    assert.equal(await page.getByTestId('branch-position').innerText(), '2 / 2');
    assert.deepEqual(await texts(page), ['user: Opening ask', 'assistant: Opening reply.', 'user: Edited ask', 'assistant: Edited reply.']);
    await screenshot(page, 'real-branch-1-edited');

    // Back to the first branch: the original question and its answer.
    await page.getByRole('button', { name: 'Previous branch' }).click();
    await until(async () => (await page.getByTestId('branch-position').innerText()) === '1 / 2', 'the first branch');
    await until(async () => (await texts(page)).length === firstBranch.length, 'the first branch down to its answer').catch(() => {});
    assert.deepEqual(await texts(page), firstBranch);
    assert.equal(firstBranch.at(-1), 'assistant: Original reply.');
    assert.equal((await h.server.rpc('session.get', { session_key: key })).active_id, originalLeaf);
    await screenshot(page, 'real-branch-2-first');

    // The server keeps it: a reload opens the same branch.
    await page.reload();
    await until(async () => (await texts(page)).length === firstBranch.length, 'the stored branch').catch(() => {});
    assert.deepEqual(await texts(page), firstBranch);
    assert.equal(await page.getByTestId('branch-position').innerText(), '1 / 2');

    assert.deepEqual(page.consoleErrors.filter((e) => !/Failed to load resource/.test(e)), []);
    await closePage(page);
  });
});
