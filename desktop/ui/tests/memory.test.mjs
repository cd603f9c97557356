// The memory page in the real build against the fake server: search and
// filters, how cards read, editing and deleting.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { closePage, screenshot, until } from './support/browser.mjs';
import { choose, deferred, openRoute, paramsOf, waitToast } from './support/pages.mjs';
import { browserSuite } from './support/suite.mjs';

const memory = (id, extra = {}) => ({
  id, content: `memory ${id}`, type: 'fact', source: { origin: 'extraction' }, tags: [], confidence: 0.9,
  access_count: 0, created_at: '2026-01-01T00:00:00Z', updated_at: '2026-01-01T00:00:00Z', ...extra,
});
const listing = (memories, total = memories.length) => ({ memories, total });

browserSuite('memory page', {}, (h) => {
  const open = (opts = {}) => openRoute(h, '/memory', opts);
  const card = (page, id) => page.locator(`[data-testid=memory-card][data-id="${id}"]`);
  const ids = (page) => page.getByTestId('memory-card').evaluateAll((els) => els.map((e) => e.dataset.id));
  const memoryCalls = (since) => h.server.calls.slice(since).filter((c) => c.method.startsWith('memory.'));

  test('search waits for the typing to stop, a blank search lists, chips filter, a late answer is dropped', async () => {
    h.server.setMethod('memory.search', { results: [{ memory: memory('hit', { content: 'likes coffee' }) }] });
    const page = await open({ clock: true, methods: { 'memory.list': listing([memory('a')]) } });
    await card(page, 'a').waitFor();
    let mark = h.server.calls.length;
    const search = page.getByTestId('memory-search');
    await search.fill('cof');
    await page.clock.runFor(200);
    await search.fill('coffee');
    await page.clock.runFor(299);
    assert.equal(memoryCalls(mark).length, 0, 'nothing before 300 ms of quiet');
    await page.clock.runFor(1);
    await card(page, 'hit').waitFor();
    assert.deepEqual(memoryCalls(mark).map((c) => [c.method, c.params]), [['memory.search', { query: 'coffee', limit: 20 }]]);

    mark = h.server.calls.length;
    await search.fill('');
    await page.clock.runFor(300);
    await card(page, 'a').waitFor();
    assert.deepEqual(memoryCalls(mark).map((c) => [c.method, c.params]), [['memory.list', { limit: 20, offset: 0 }]]);

    mark = h.server.calls.length;
    await page.getByRole('button', { name: 'Preference', exact: true }).click();
    await page.getByRole('button', { name: 'Process', exact: true }).click();
    await until(() => paramsOf(h, 'memory.list', mark).length === 2, 'two filtered loads');
    assert.deepEqual(paramsOf(h, 'memory.list', mark)[1], { limit: 20, offset: 0, types: ['preference', 'procedure'] });

    // A search still out when a type load starts must not replace the list.
    const slow = deferred();
    h.server.setMethod('memory.search', slow.entry);
    h.server.setMethod('memory.list', listing([memory('typed', { type: 'preference' })]));
    mark = h.server.calls.length;
    await search.fill('tea');
    await page.clock.runFor(300);
    await until(() => paramsOf(h, 'memory.search', mark).length === 1, 'the search');
    await page.getByRole('button', { name: 'Clear' }).click();
    await card(page, 'typed').waitFor();
    slow.release({ results: [{ memory: memory('late') }] });
    await page.waitForTimeout(200);
    assert.deepEqual(await ids(page), ['typed']);
    await closePage(page);
  });

  test('cards show confidence, tags and type; sorting reorders without a call', async () => {
    const memories = [
      memory('m1', { confidence: 0.845, tags: ['a', 'b', 'c', 'd', 'e'], updated_at: '2026-01-03T00:00:00Z', access_count: 1 }),
      memory('m2', { confidence: 0.5, type: 'procedure', updated_at: '2026-01-02T00:00:00Z', access_count: 9, source: { origin: 'user' } }),
      memory('m3', { confidence: 1.7, type: 'preference', updated_at: '2026-01-01T00:00:00Z', access_count: 5 }),
      memory('m4', { confidence: 0.2, type: 'odd', updated_at: '2026-01-04T00:00:00Z' }),
    ];
    const page = await open({ methods: { 'memory.list': listing(memories) } });
    await card(page, 'm1').waitFor();
    const cases = [
      ['m1', '85%', 'high', 'Fact'],
      ['m2', '50%', 'mid', 'Process'],
      ['m3', '100%', 'high', 'Preference'],
      ['m4', '20%', 'low', 'odd'],
    ];
    for (const [id, pct, level, label] of cases) {
      assert.equal(await card(page, id).getByTestId('confidence').innerText(), pct, id);
      assert.equal(await card(page, id).getByTestId('confidence-fill').getAttribute('data-level'), level, id);
      assert.equal(await card(page, id).getByTestId('memory-type').innerText(), label, id);
    }
    const fill = await card(page, 'm1').getByTestId('confidence-fill').evaluate((e) => getComputedStyle(e).backgroundColor);
    const success = await page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--success)';
      document.body.append(probe);
      return getComputedStyle(probe).color;
    });
    assert.equal(fill, success, '85% is drawn in the success colour');
    assert.equal((await card(page, 'm1').getByTestId('memory-tags').innerText()).replace(/\s+/g, ' ').trim(), 'a b c +2');
    assert.equal(await card(page, 'm2').getByText('user').count(), 0, 'no origin badge for the user');
    assert.equal(await page.getByTestId('memory-count').innerText(), '4 memories');
    assert.deepEqual(await ids(page), ['m4', 'm1', 'm2', 'm3'], 'most recent first');
    await screenshot(page, 'memory-cards');

    const mark = h.server.calls.length;
    await choose(page, 'Sort', 'Most used');
    assert.deepEqual(await ids(page), ['m2', 'm3', 'm1', 'm4']);
    await choose(page, 'Sort', 'Confidence');
    assert.deepEqual(await ids(page), ['m3', 'm1', 'm2', 'm4']);
    assert.equal(memoryCalls(mark).length, 0, 'sorting makes no call');
    await closePage(page);
  });

  test('save sends the edited memory; delete asks first and removes it', async () => {
    h.server.setMethod('memory.update', { ok: true });
    h.server.setMethod('memory.delete', { ok: true });
    const page = await open({ methods: { 'memory.list': listing([memory('e1', { tags: ['old'] }), memory('e2')], 2) } });
    await card(page, 'e1').click();
    const d = page.getByTestId('memory-dialog');
    assert.equal(await d.getByTestId('memory-edit-tags').inputValue(), 'old');
    await d.getByTestId('memory-edit-content').fill('  new content  ');
    await d.getByTestId('memory-edit-tags').fill(' x , , y ');
    await choose(d, 'Type', 'Decision');
    await d.getByTestId('memory-edit-confidence').fill('55');
    await screenshot(page, 'memory-edit');
    let mark = h.server.calls.length;
    await d.getByTestId('memory-save').click();
    await waitToast(page, 'Memory updated');
    assert.deepEqual(paramsOf(h, 'memory.update', mark), [{ id: 'e1', content: 'new content', type: 'decision', tags: ['x', 'y'], confidence: 0.55 }]);
    assert.equal(await d.count(), 0);
    assert.match(await card(page, 'e1').innerText(), /new content/);

    h.server.setMethod('memory.update', { $error: { code: -32602, message: 'invalid memory type' } });
    await card(page, 'e1').click();
    await d.getByTestId('memory-save').click();
    await waitToast(page, 'Failed to save: invalid memory type');
    assert.equal(await d.isVisible(), true, 'the dialog stays open on failure');

    mark = h.server.calls.length;
    await d.getByRole('button', { name: 'Delete memory' }).click();
    await d.getByText('Are you sure?').waitFor();
    assert.equal(memoryCalls(mark).length, 0, 'the first press only asks');
    await screenshot(page, 'memory-delete-confirm');
    await d.getByRole('button', { name: 'Close dialog' }).click();
    await card(page, 'e1').click();
    assert.equal(await d.getByText('Are you sure?').count(), 0, 'reopening resets the confirmation');
    await d.getByRole('button', { name: 'Delete memory' }).click();
    await d.getByRole('button', { name: 'Confirm Delete' }).click();
    await waitToast(page, 'Memory deleted');
    assert.deepEqual(paramsOf(h, 'memory.delete', mark), [{ id: 'e1' }]);
    assert.deepEqual(await ids(page), ['e2']);
    assert.equal(await page.getByTestId('memory-count').innerText(), '1 memory');
    await closePage(page);
  });

  test('the intro stays dismissed after a reload and hides while there are no memories', async () => {
    const page = await open({ methods: { 'memory.list': listing([memory('i1')]) } });
    await page.getByTestId('memory-intro').waitFor();
    await page.getByRole('button', { name: 'Got it' }).click();
    assert.equal(await page.getByTestId('memory-intro').count(), 0);
    await page.reload();
    await card(page, 'i1').waitFor();
    assert.equal(await page.getByTestId('memory-intro').count(), 0);
    await closePage(page);

    const empty = await open({ methods: { 'memory.list': listing([]) } });
    await empty.getByText('No memories yet').waitFor();
    assert.equal(await empty.getByTestId('memory-intro').count(), 0);
    await screenshot(empty, 'memory-empty');
    h.server.setMethod('memory.list', listing([]));
    await empty.getByRole('button', { name: 'Entity', exact: true }).click();
    await empty.getByTestId('no-results').waitFor();
    await closePage(empty);
  });

  test('scrolling appends further pages with the current filters', async () => {
    const all = Array.from({ length: 30 }, (_, i) => memory(`p${i}`, { updated_at: `2026-01-01T00:00:${String(59 - i).padStart(2, '0')}Z` }));
    h.server.setMethod('memory.list', (p) => listing(all.slice(p.offset, p.offset + p.limit), all.length));
    const mark = h.server.calls.length;
    const page = await open();
    await until(async () => (await page.getByTestId('memory-card').count()) === 20, '20 cards');
    await page.getByTestId('content').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await until(async () => (await page.getByTestId('memory-card').count()) === 30, '30 cards');
    assert.deepEqual(paramsOf(h, 'memory.list', mark).map((p) => [p.limit, p.offset]), [[20, 0], [40, 0]]);
    await closePage(page);
  });

  test('a first page that fits on the screen loads the next one without a scroll', async () => {
    const all = Array.from({ length: 25 }, (_, i) => memory(`f${i}`, { updated_at: `2026-01-01T00:00:${String(59 - i).padStart(2, '0')}Z` }));
    h.server.setMethod('memory.list', (p) => listing(all.slice(p.offset, p.offset + p.limit), all.length));
    const page = await open({ viewport: { width: 1920, height: 4000 } });
    await until(async () => (await page.getByTestId('memory-card').count()) === 25, 'all 25 cards');
    const el = await page.getByTestId('content').evaluate((e) => [e.scrollHeight, e.clientHeight]);
    assert.ok(el[0] <= el[1], `no scrollbar (${el})`);
    await closePage(page);
  });

  test('search hits are ranked without an offset: scrolling asks for more of the best ones, and shows each once', async () => {
    const hits = Array.from({ length: 30 }, (_, i) => memory(`h${i}`, { content: `alpha ${i}` }));
    h.server.setMethod('memory.search', (p) => ({ results: hits.slice(0, p.limit).map((m) => ({ memory: m, score: 1 })) }));
    // As the server answers a list with a query: the offset is not used.
    h.server.setMethod('memory.list', (p) => (p.query ? listing(hits.slice(0, p.limit), Math.min(p.limit, hits.length)) : listing([memory('a')])));
    const page = await open({ clock: true });
    await card(page, 'a').waitFor();
    const mark = h.server.calls.length;
    await page.getByTestId('memory-search').fill('alpha');
    await page.clock.runFor(300);
    await until(async () => (await page.getByTestId('memory-card').count()) === 20, '20 hits');
    for (let i = 0; i < 3; i++) {
      await page.getByTestId('content').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await page.clock.runFor(50);
    }
    await until(async () => (await page.getByTestId('memory-card').count()) === 30, 'all 30 hits');
    const shown = await ids(page);
    assert.equal(new Set(shown).size, 30, 'each hit once');
    assert.equal(await page.getByTestId('memory-count').innerText(), '30 memories');
    assert.deepEqual(memoryCalls(mark).map((c) => [c.method, c.params]), [
      ['memory.search', { query: 'alpha', limit: 20 }],
      ['memory.list', { limit: 40, offset: 0, query: 'alpha' }],
    ], 'one more ask, then none: fewer hits came than asked for');
    await closePage(page);
  });
});
