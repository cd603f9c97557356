// The automations page in the real build against the fake server: what the
// dialog sends, when it refuses, how the cards read and what the actions do.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { closePage, screenshot, until } from './support/browser.mjs';
import { choose, deferred, openRoute, paramsOf, setTime, waitToast } from './support/pages.mjs';
import { browserSuite } from './support/suite.mjs';

const task = (id, extra = {}) => ({
  id, name: `Task ${id}`, payload: { prompt: `prompt ${id}` }, status: 'active', cron_expr: '0 9 * * *',
  timezone: 'UTC', run_count: 0, max_runs: 0, next_run_at: '2030-05-01T09:00:00Z', ...extra,
});
const list = (tasks, total = tasks.length) => ({ tasks, total });

browserSuite('schedule page', {}, (h) => {
  const open = (opts = {}) => openRoute(h, '/schedule', opts);
  const dialog = (page) => page.getByTestId('task-dialog');
  const card = (page, id) => page.locator(`[data-testid=task-card][data-id="${id}"]`);

  async function newDialog(page, name = 'Report', prompt = 'Write the report') {
    await page.getByRole('button', { name: 'New Automation' }).click();
    const d = dialog(page);
    await d.getByTestId('task-name').fill(name);
    await d.getByTestId('task-prompt').fill(prompt);
    return d;
  }

  test('create sends the preset as a cron expression, or a one-time moment as run_at', async () => {
    h.server.setMethod('scheduler.create', (p) => ({ task: task(`new-${p.name}`, { name: p.name, cron_expr: p.cron_expr ?? '' }) }));
    const page = await open({ methods: { 'scheduler.list': list([]) } });
    await page.getByText('No automations yet').waitFor();
    await screenshot(page, 'schedule-empty');

    let mark = h.server.calls.length;
    let d = await newDialog(page, 'Weekly');
    await choose(d, 'Schedule', 'Weekly');
    await choose(d, 'Day', 'Friday');
    await setTime(d, 'task-time', '07:05');
    await d.getByTestId('task-max-runs').fill('3');
    await screenshot(page, 'schedule-dialog-weekly');
    await d.getByTestId('task-save').click();
    await waitToast(page, 'Automation created');
    const [weekly] = paramsOf(h, 'scheduler.create', mark);
    assert.deepEqual(Object.keys(weekly).sort(), ['cron_expr', 'max_runs', 'name', 'prompt', 'timezone']);
    assert.equal(weekly.cron_expr, '5 7 * * 5');
    assert.equal(weekly.max_runs, 3);
    assert.equal(weekly.prompt, 'Write the report');
    assert.equal(await dialog(page).count(), 0, 'the dialog closes');
    await card(page, 'new-Weekly').waitFor();

    mark = h.server.calls.length;
    d = await newDialog(page, 'Interval');
    await choose(d, 'Schedule', 'Interval');
    await d.getByTestId('task-interval').fill('45');
    await d.getByTestId('task-max-runs').fill('abc');
    await d.getByTestId('task-save').click();
    await waitToast(page, 'Automation created');
    const [interval] = paramsOf(h, 'scheduler.create', mark);
    assert.equal(interval.cron_expr, '*/45 * * * *');
    assert.equal(interval.max_runs, 0, 'a max runs that is no number is sent as 0');

    mark = h.server.calls.length;
    d = await newDialog(page, 'Once');
    await choose(d, 'Schedule', 'One-time');
    await d.getByTestId('task-date').fill('2031-03-15');
    await setTime(d, 'task-once-time', '08:30');
    await d.getByTestId('task-save').click();
    await waitToast(page, 'Automation created');
    const [once] = paramsOf(h, 'scheduler.create', mark);
    assert.equal('cron_expr' in once, false);
    assert.match(once.run_at, /^2031-03-15T08:30:00([+-]\d\d:\d\d|Z)$/);
    const local = await page.evaluate(() => new Date(2031, 2, 15, 8, 30).getTime());
    assert.equal(Date.parse(once.run_at), local, 'run_at is the local moment');
    await closePage(page);
  });

  test('an invalid form keeps Create disabled, with its message where there is one', async () => {
    const page = await open({ methods: { 'scheduler.list': list([]) } });
    const d = await newDialog(page);
    const save = d.getByTestId('task-save');
    assert.equal(await save.isEnabled(), true);

    await d.getByTestId('task-name').fill('n'.repeat(101));
    assert.equal(await d.getByTestId('name-error').innerText(), 'Name must be 100 characters or fewer');
    assert.equal(await save.isEnabled(), false);
    await d.getByTestId('task-name').fill('n'.repeat(100));
    assert.equal(await d.getByTestId('name-error').count(), 0);
    assert.equal(await save.isEnabled(), true);

    await choose(d, 'Schedule', 'One-time');
    for (const [date, message] of [['2020-01-01', 'Date must be in the future'], ['2026-13-40', 'Invalid date']]) {
      await d.getByTestId('task-date').fill(date);
      assert.equal(await d.getByTestId('date-error').innerText(), message, date);
      assert.equal(await save.isEnabled(), false, date);
    }

    await choose(d, 'Schedule', 'Custom cron');
    for (const expr of ['60 * * * *', '* 24 * * *', '* * 0 * *', '5-3 * * * *', '*/0 * * * *', '* * * *']) {
      await d.getByTestId('task-cron').fill(expr);
      assert.equal(await d.getByTestId('cron-error').innerText(), 'Invalid cron expression (5 fields)', expr);
      assert.equal(await save.isEnabled(), false, expr);
    }
    for (const expr of ['0 9 * * 1-5', '0 0 9 * * 1']) {
      await d.getByTestId('task-cron').fill(expr);
      assert.equal(await d.getByTestId('cron-error').count(), 0, expr);
      assert.equal(await save.isEnabled(), true, expr);
    }

    await d.getByTestId('task-max-runs').fill('-1');
    assert.equal(await save.isEnabled(), false, 'max runs -1');
    assert.equal(await d.locator('.error').count(), 0, 'no message for a negative max runs');
    await closePage(page);
  });

  test('the time zones: 168 fixed options, and the browser zone first when the list lacks it', async () => {
    for (const [zone, count, first] of [
      ['Europe/Berlin', 168, '(UTC+00:00) UTC — Coordinated Universal Time'],
      ['Asia/Thimphu', 169, '(System) Asia/Thimphu'],
    ]) {
      const page = await openRoute(h, '/schedule', { methods: { 'scheduler.list': list([]) }, timezoneId: zone });
      await page.getByRole('button', { name: 'New Automation' }).click();
      const select = dialog(page).getByRole('combobox', { name: 'Timezone' });
      assert.equal(await select.innerText(), zone === 'Europe/Berlin' ? '(UTC+01:00) Berlin' : first, `${zone} is chosen`);
      await select.click();
      const labels = await page.getByRole('option').allInnerTexts();
      assert.equal(labels.length, count, zone);
      assert.equal(labels[0], first, zone);
      for (const label of ["(UTC-03:30) St. John's — Newfoundland", '(UTC+05:30) Kolkata — India', '(UTC+12:45) Chatham Islands', '(UTC-03:00) São Paulo']) {
        assert.ok(labels.includes(label), label);
      }
      await closePage(page);
    }
  });

  test('cards read the schedule, time zone, next run and run counter', async () => {
    const describe = [
      ['0 9 * * *', 'Every day at 9:00 AM'],
      ['30 14 * * 1-5', 'Every weekday at 2:30 PM'],
      ['0 9 * * 1,3', 'Every Monday, Wednesday at 9:00 AM'],
      ['0 0 * * 7', 'Every Sunday at 12:00 AM'],
      ['*/15 * * * *', 'Every 15 minutes'],
      ['0 */2 * * *', 'Every 2 hours'],
      ['* * * * *', 'Every minute'],
      ['0 9 1 * *', '0 9 1 * *'],
      ['@daily', '@daily'],
    ];
    const tasks = describe.map(([cron], i) => task(`c${i}`, { cron_expr: cron }));
    tasks.push(
      task('berlin', { timezone: 'Europe/Berlin', max_runs: 5, run_count: 2 }),
      task('once', { cron_expr: '', next_run_at: '2030-05-01T09:00:00Z' }),
      task('once-done', { cron_expr: '', next_run_at: undefined, status: 'completed', run_count: 2 }),
    );
    const page = await open({ methods: { 'scheduler.list': list(tasks) } });
    await card(page, 'c0').waitFor();
    for (const [i, [cron, want]] of describe.entries()) {
      assert.equal((await card(page, `c${i}`).getByTestId('task-schedule').innerText()).trim(), want, cron);
    }
    assert.equal(await card(page, 'c0').getByTestId('task-zone').count(), 0, 'UTC is not shown');
    assert.equal(await card(page, 'berlin').getByTestId('task-zone').innerText(), 'Europe/Berlin');
    assert.match(await card(page, 'berlin').getByTestId('task-runs').innerText(), /2\/5 runs/);
    const onceLocal = await page.evaluate(() =>
      new Date('2030-05-01T09:00:00Z').toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }));
    assert.equal((await card(page, 'once').getByTestId('task-schedule').innerText()).trim(), `Once at ${onceLocal}`);
    assert.equal((await card(page, 'once-done').getByTestId('task-schedule').innerText()).trim(), 'One-time');
    assert.match(await card(page, 'once-done').getByTestId('task-runs').innerText(), /^2 runs$/);
    assert.equal(await page.getByRole('heading', { level: 1, name: 'Schedule' }).isVisible(), true);
    assert.match(await page.locator('.page-header .description').innerText(), /^11 automations running$/);
    await screenshot(page, 'schedule-cards');
    await closePage(page);
  });

  test('an edit sends only the fields the server applies, and one update for two quick clicks', async () => {
    const gate = deferred();
    const recurring = task('r1', { cron_expr: '0 9 * * *', timezone: 'Europe/Berlin', max_runs: 4 });
    const oneTime = task('o1', { cron_expr: '', next_run_at: '2030-05-01T09:00:00Z' });
    h.server.setMethod('scheduler.update', gate.entry);
    const page = await open({ methods: { 'scheduler.list': list([recurring, oneTime]) } });

    let mark = h.server.calls.length;
    await card(page, 'r1').getByRole('button', { name: 'Edit' }).click();
    const d = dialog(page);
    assert.equal(await d.getByRole('heading', { name: 'Edit Automation' }).isVisible(), true);
    assert.equal(await d.getByTestId('task-cron').inputValue(), '0 9 * * *', 'an expression opens as custom cron');
    assert.equal(await d.getByTestId('task-prompt').getAttribute('readonly'), '');
    await d.getByRole('combobox', { name: 'Schedule' }).click();
    assert.equal(await page.getByRole('option', { name: 'One-time' }).count(), 0, 'one-time is not offered');
    await page.getByRole('option', { name: 'Weekdays', exact: true }).click();
    await setTime(d, 'task-time', '08:15');
    await d.getByTestId('task-name').fill('Renamed');
    await screenshot(page, 'schedule-dialog-edit');
    await d.getByTestId('task-save').dblclick();
    await until(() => paramsOf(h, 'scheduler.update', mark).length === 1, 'the update');
    assert.equal(await d.getByTestId('task-save').innerText(), 'Saving...');
    gate.release({ task: { ...recurring, name: 'Renamed', cron_expr: '15 8 * * 1-5' } });
    await waitToast(page, 'Automation updated');
    const sent = paramsOf(h, 'scheduler.update', mark);
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0], { id: 'r1', name: 'Renamed', timezone: 'Europe/Berlin', max_runs: 4, cron_expr: '15 8 * * 1-5' });
    assert.equal(await card(page, 'r1').locator('h3').innerText(), 'Renamed');
    assert.match(await card(page, 'r1').getByTestId('task-schedule').innerText(), /^Every weekday at 8:15 AM\s+Europe\/Berlin$/);

    mark = h.server.calls.length;
    h.server.setMethod('scheduler.update', (p) => ({ task: { ...oneTime, name: p.name } }));
    await card(page, 'o1').getByRole('button', { name: 'Edit' }).click();
    assert.equal(await d.getByRole('combobox', { name: 'Schedule' }).count(), 0, 'a one-time schedule is read-only');
    assert.match(await d.getByTestId('once-readonly').innerText(), /Once at/);
    assert.equal(await d.getByTestId('edit-note').innerText(),
      "The prompt and a one-time moment can't be changed; create a new automation instead.");
    await d.getByTestId('task-name').fill('Once renamed');
    await d.getByTestId('task-save').click();
    await waitToast(page, 'Automation updated');
    assert.deepEqual(paramsOf(h, 'scheduler.update', mark), [{ id: 'o1', name: 'Once renamed', timezone: 'UTC', max_runs: 0 }]);
    await closePage(page);
  });

  test('pause, resume and cancel send the id and change badge and actions; failures only toast', async () => {
    for (const m of ['scheduler.pause', 'scheduler.resume', 'scheduler.cancel']) h.server.setMethod(m, { ok: true });
    const page = await open({ methods: { 'scheduler.list': list([task('t1')]) } });
    const c = card(page, 't1');
    const mark = h.server.calls.length;

    await c.getByRole('button', { name: 'Pause' }).click();
    await waitToast(page, 'Automation paused');
    assert.equal(await c.getByTestId('task-status').innerText(), 'paused');
    assert.match(await c.getByTestId('task-status').getAttribute('class'), /warning/);
    assert.equal(await c.getByRole('button', { name: 'Pause' }).count(), 0);

    await c.getByRole('button', { name: 'Resume' }).click();
    await waitToast(page, 'Automation resumed');
    assert.equal(await c.getByTestId('task-status').innerText(), 'active');

    h.server.setMethod('scheduler.pause', { $error: { code: -32000, message: 'rate limit exceeded' } });
    await c.getByRole('button', { name: 'Pause' }).click();
    await waitToast(page, 'Failed to pause: rate limit exceeded');
    assert.equal(await c.getByTestId('task-status').innerText(), 'active', 'a failure changes nothing');

    await c.getByRole('button', { name: 'Cancel' }).click();
    const confirm = page.getByTestId('cancel-dialog');
    assert.match(await confirm.innerText(), /This will permanently stop Task t1\. The automation will not run again\./);
    await screenshot(page, 'schedule-cancel-confirm');
    await confirm.getByRole('button', { name: 'Cancel Automation' }).click();
    await waitToast(page, 'Automation cancelled');
    assert.equal(await c.getByTestId('task-status').innerText(), 'cancelled');
    assert.equal(await c.getByRole('button', { name: 'Cancel' }).count(), 0);
    assert.equal(await c.getByTestId('task-next').count(), 0, 'no next run for a cancelled task');
    assert.match(await c.getAttribute('class'), /terminal/);

    const sent = h.server.calls.slice(mark).filter((x) => x.method.startsWith('scheduler.') && x.method !== 'scheduler.list');
    assert.deepEqual(sent.map((x) => [x.method, x.params]), [
      ['scheduler.pause', { id: 't1' }], ['scheduler.resume', { id: 't1' }],
      ['scheduler.pause', { id: 't1' }], ['scheduler.cancel', { id: 't1' }],
    ]);
    await closePage(page);
  });

  test('a filter change during a load keeps the newest answer', async () => {
    const slow = deferred();
    h.server.setMethod('scheduler.list', (p) => (p.status ? list([task('paused-1', { status: 'paused' })]) : slow.entry()));
    // The calls of earlier tests do not count: this page's own first load
    // must have started before the filter changes.
    const opened = h.server.calls.length;
    const page = await open();
    await until(() => paramsOf(h, 'scheduler.list', opened).length > 0, 'first load');
    const mark = h.server.calls.length;
    await page.getByRole('button', { name: 'Paused' }).click();
    await card(page, 'paused-1').waitFor();
    assert.deepEqual(paramsOf(h, 'scheduler.list', mark), [{ limit: 20, offset: 0, status: ['paused'] }]);
    slow.release(list([task('stale')]));
    await page.waitForTimeout(200);
    assert.equal(await card(page, 'stale').count(), 0, 'the overtaken answer is dropped');

    h.server.setMethod('scheduler.list', list([]));
    await page.getByRole('button', { name: 'Failed' }).click();
    await page.getByTestId('no-results').waitFor();
    await closePage(page);
  });

  test('a new automation joins the list shown only when the filter admits it', async () => {
    h.server.setMethod('scheduler.create', (p) => ({ task: task(`new-${p.name}`, { name: p.name }) }));
    h.server.setMethod('scheduler.list', (p) => (p.status?.[0] === 'paused' ? list([task('paused-1', { status: 'paused' })]) : list([])));
    const page = await open();
    await page.getByRole('button', { name: 'Paused' }).click();
    await card(page, 'paused-1').waitFor();
    const d = await newDialog(page, 'Active one');
    await d.getByTestId('task-save').click();
    await waitToast(page, 'Automation created');
    await page.waitForTimeout(100);
    assert.deepEqual(await page.getByTestId('task-card').evaluateAll((els) => els.map((e) => e.dataset.id)), ['paused-1'], 'an active task is no paused one');
    // With every status shown, the next one is listed first.
    await page.getByRole('button', { name: 'All' }).click();
    await page.getByTestId('task-card').first().waitFor({ state: 'detached' });
    const next = await newDialog(page, 'Listed');
    await next.getByTestId('task-save').click();
    await card(page, 'new-Listed').waitFor();
    await closePage(page);
  });

  test('scrolling loads the list so far and a page more, so a task created meanwhile is neither repeated nor skipped', async () => {
    const all = Array.from({ length: 45 }, (_, i) => task(`p${i}`));
    h.server.setMethod('scheduler.list', (p) => list(all.slice(p.offset, p.offset + p.limit), all.length));
    const mark = h.server.calls.length;
    const page = await open();
    const cards = page.getByTestId('task-card');
    const ids = () => cards.evaluateAll((els) => els.map((e) => e.dataset.id));
    const scroll = () => page.getByTestId('content').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await until(async () => (await cards.count()) === 20, '20 cards');
    // Created elsewhere: the newest task comes first in the server's order.
    all.unshift(task('created'));
    for (const n of [40, 46]) {
      await scroll();
      await until(async () => (await cards.count()) === n, `${n} cards`);
    }
    await page.waitForTimeout(200);
    await scroll();
    await page.waitForTimeout(200);
    const shown = await ids();
    assert.equal(new Set(shown).size, 46, 'no task twice');
    assert.equal(shown[0], 'created');
    assert.deepEqual(paramsOf(h, 'scheduler.list', mark).map((p) => [p.limit, p.offset]), [[20, 0], [40, 0], [60, 0]]);
    await closePage(page);
  });

  test('history lists durations and opens the run conversation of a completed execution', async () => {
    h.server.setMethod('scheduler.history', {
      executions: [
        { id: 'e1', status: 'completed', duration_ms: 999, started_at: '2026-01-01T00:00:00Z' },
        { id: 'e2', status: 'failed', duration_ms: 1000, error: 'boom' },
        { id: 'e3', status: 'running', duration_ms: 12345 },
      ],
    });
    const page = await open({ methods: { 'scheduler.list': list([task('t1')]) } });
    const mark = h.server.calls.length;
    await card(page, 't1').getByRole('button', { name: 'History' }).click();
    const d = page.getByTestId('history-dialog');
    await d.getByTestId('execution').first().waitFor();
    assert.deepEqual(paramsOf(h, 'scheduler.history', mark), [{ task_id: 't1', limit: 10 }]);
    assert.deepEqual(await d.getByTestId('duration').allInnerTexts(), ['999ms', '1.0s', '12.3s']);
    assert.equal(await d.getByRole('button', { name: 'View conversation' }).count(), 1, 'only completed rows');
    assert.equal(await d.getByRole('button', { name: /retry/i }).count(), 0);
    await screenshot(page, 'schedule-history');
    await d.getByRole('button', { name: 'View conversation' }).click();
    await page.waitForURL(/\/chat\//);
    assert.equal(new URL(page.url()).pathname, `/chat/${encodeURIComponent('scheduler:t1:e1')}`);
    await closePage(page);
  });

  test('a failed load offers Retry', async () => {
    h.server.setMethod('scheduler.list', { $error: { code: -32000, message: 'list exploded' } });
    const page = await open();
    await page.getByTestId('load-error').waitFor();
    assert.match(await page.getByTestId('load-error').innerText(), /list exploded/);
    h.server.setMethod('scheduler.list', list([task('back')]));
    await page.getByRole('button', { name: 'Retry' }).click();
    await card(page, 'back').waitFor();
    await closePage(page);
  });
});
