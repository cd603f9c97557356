// The control library's behaviour, on a gallery page of the test build.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { closePage, openPage, pauseClock, screenshot } from './support/browser.mjs';
import { browserSuite } from './support/suite.mjs';
import { FIXTURES_DIR } from './support/ui_server.mjs';

browserSuite('control library', { dir: FIXTURES_DIR }, (h) => {
  async function gallery(query, { clock = false } = {}) {
    const page = await openPage(h.browser, {}, { clock });
    await page.goto(`${h.ui.url}/gallery.html?${query}`);
    if (clock) await pauseClock(page);
    return page;
  }
  const focusedId = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute('aria-label'));

  test('toasts: newest first, at most five, no timer for duration 0, a fresh timer after hovering', async () => {
    const page = await gallery('c=toasts', { clock: true });
    const toastTexts = () => page.getByTestId('toast').locator('.message').allInnerTexts();
    const ids = await page.evaluate(() => [1, 2, 3, 4, 5, 6].map((i) => window.__toasts.info(`T${i}`, { duration: 0 })));
    assert.deepEqual(ids, ['toast-1', 'toast-2', 'toast-3', 'toast-4', 'toast-5', 'toast-6']);
    assert.deepEqual(await toastTexts(), ['T6', 'T5', 'T4', 'T3', 'T2']);
    await page.clock.runFor(60_000);
    assert.equal((await toastTexts()).length, 5, 'duration 0 never dismisses');
    assert.equal(await page.getByRole('region', { name: 'Notifications' }).count(), 1);

    await page.evaluate(() => window.__toasts.clear());
    await page.evaluate(() => window.__toasts.success('hover me'));
    const toast = page.getByTestId('toast');
    await toast.hover();
    await page.clock.runFor(10_000);
    assert.deepEqual(await toastTexts(), ['hover me']);
    await page.mouse.move(5, 5);
    await page.clock.runFor(4_999);
    assert.deepEqual(await toastTexts(), ['hover me']);
    await page.clock.runFor(1 + 150);
    assert.deepEqual(await toastTexts(), []);

    // Escape on a focused toast and its close button dismiss it.
    await page.evaluate(() => { window.__toasts.warning('esc'); window.__toasts.error('button'); });
    await page.getByTestId('toast').filter({ hasText: 'esc' }).focus();
    await page.keyboard.press('Escape');
    await page.getByTestId('toast').filter({ hasText: 'button' }).getByRole('button', { name: 'Dismiss notification' }).click();
    await page.clock.runFor(150);
    assert.deepEqual(await toastTexts(), []);
    await closePage(page);
  });

  test('a modal traps focus, closes on Escape and gives focus back', async () => {
    const page = await gallery('c=modal');
    await page.click('#opener');
    const dialog = page.getByRole('dialog', { name: 'Gallery dialog' });
    await dialog.waitFor();
    assert.equal(await focusedId(page), 'first');
    await page.focus('#last');
    await page.keyboard.press('Tab');
    assert.equal(await focusedId(page), 'Close dialog');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedId(page), 'last');
    await page.focus('#first');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedId(page), 'Close dialog');
    await screenshot(page, 'modal');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await focusedId(page), 'opener');
    assert.equal(await page.evaluate(() => window.__closes), 1);
    // A click on the backdrop closes too.
    await page.click('#opener');
    await page.mouse.click(3, 3);
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => window.__closes), 2);
    await closePage(page);
  });

  test('a modal with preventClose ignores Escape and the backdrop and has no close button', async () => {
    const page = await gallery('c=modal&open=1&preventClose=1');
    const dialog = page.getByRole('dialog', { name: 'Gallery dialog' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await page.mouse.click(3, 3);
    assert.equal(await dialog.count(), 1);
    assert.equal(await page.getByRole('button', { name: 'Close dialog' }).count(), 0);
    assert.equal(await page.evaluate(() => window.__closes), 0);
    await closePage(page);
  });

  test('select: typed letters search and the same letter cycles', async () => {
    const page = await gallery('c=select', { clock: true });
    const trigger = page.getByTestId('select');
    const active = async () => {
      const id = await trigger.getAttribute('aria-activedescendant');
      return id ? page.locator(`[id="${id}"]`).innerText() : null;
    };
    await trigger.focus();
    await page.keyboard.press('b');
    assert.equal(await active(), 'Banana');
    await page.keyboard.press('b');
    assert.equal(await active(), 'Blackberry');
    await page.keyboard.press('b');
    assert.equal(await active(), 'Blueberry');
    await page.clock.runFor(600);
    await page.keyboard.press('b');
    await page.keyboard.press('r');
    assert.equal(await active(), 'Brazil nut');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#selected').innerText(), 'brazil nut');
    assert.equal(await trigger.getAttribute('aria-expanded'), 'false');

    await page.keyboard.press('ArrowUp');
    assert.equal(await active(), 'Cherry', 'arrow up opens at the end');
    await page.keyboard.press('Home');
    assert.equal(await active(), 'Apple');
    await page.keyboard.press('Escape');
    assert.equal(await trigger.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.locator('#selected').innerText(), 'brazil nut');
    await closePage(page);
  });

  test('time picker: fields clamp to their ranges and to min and max, arrows wrap, minutes follow the step', async () => {
    const cases = [
      // query, steps [field, keys or typed text], value
      ['value=10:30&min=08:00&max=18:00', [['h', '25']], '18:00'],
      ['value=10:30&min=08:00&max=18:00', [['h', '03']], '08:00'],
      ['value=10:30', [['m', '75']], '10:59'],
      ['value=00:00&step=15', [['h', 'ArrowDown'], ['m', 'ArrowDown']], '23:45'],
      ['value=23:50&step=15', [['m', 'ArrowUp']], '23:05'],
      ['value=10:00&step=5', [['m', '7']], '10:05'],
      ['value=10:00:59&seconds=1', [['s', 'ArrowUp']], '10:00:00'],
      ['value=15:00&format=12h', [['h', '5']], '17:00'],
      ['value=15:00&format=12h', [['h', '12']], '12:00'],
      ['value=09:00&format=12h', [['h', '12']], '00:00'],
    ];
    for (const [query, steps, want] of cases) {
      const page = await gallery(`c=time&${query}`);
      for (const [field, input] of steps) {
        const box = page.locator(`[data-field="${field}"]`);
        if (input.startsWith('Arrow')) {
          await box.focus();
          await page.keyboard.press(input);
        } else {
          await box.fill(input);
          await box.press('Tab');
        }
      }
      assert.equal(await page.locator('#time-value').innerText(), want, query + JSON.stringify(steps));
      await closePage(page);
    }
    const page = await gallery('c=time&value=15:00&format=12h');
    assert.equal(await page.locator('[data-field="h"]').inputValue(), '03');
    await page.getByRole('button', { name: 'Switch to AM' }).click();
    assert.equal(await page.locator('#time-value').innerText(), '03:00');
    await page.getByRole('button', { name: 'Switch to PM' }).waitFor();
    await closePage(page);
  });

  test('text input: the error waits for the first blur, the count warns near the limit, Escape clears, typing debounces', async () => {
    const page = await gallery('c=input', { clock: true });
    const input = page.getByTestId('input');
    const alert = page.getByRole('alert');
    await input.pressSequentially('ab');
    assert.equal(await alert.count(), 0, 'no error before the field was left');
    await page.click('#elsewhere');
    assert.equal(await alert.innerText(), 'At least 3 characters');
    assert.equal(await input.getAttribute('aria-invalid'), 'true');
    await input.focus();
    await page.keyboard.press('End');
    await page.keyboard.type('cdefghi');
    assert.equal(await page.getByText('Looks good').count(), 1);
    const count = page.getByTestId('char-count');
    assert.equal(await count.innerText(), '9/10');
    assert.doesNotMatch(await count.getAttribute('class'), /\bnear\b/, 'not above 90 % yet');
    await input.press('j');
    assert.equal(await count.innerText(), '10/10');
    assert.match(await count.getAttribute('class'), /\bnear\b/);
    await page.clock.runFor(299);
    assert.deepEqual(await page.evaluate(() => window.__debounced), []);
    await page.clock.runFor(1);
    assert.deepEqual(await page.evaluate(() => window.__debounced), ['abcdefghij']);
    await input.press('Escape');
    assert.equal(await input.inputValue(), '');
    await closePage(page);

    const shown = await gallery('c=input&validateOnMount=1');
    assert.equal(await shown.getByRole('alert').innerText(), 'At least 3 characters');
    await closePage(shown);
  });

  test('tabs: arrows wrap and skip disabled tabs, Home and End jump, the focused tab is active', async () => {
    const page = await gallery('c=tabs');
    const tab = () => page.locator('#tab').innerText();
    await page.getByRole('tab', { name: 'One' }).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await tab(), 'three');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.equal(await tab(), 'one', 'wraps past the end');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await tab(), 'four', 'wraps past the start');
    await page.keyboard.press('Home');
    assert.equal(await tab(), 'one');
    await page.keyboard.press('End');
    assert.equal(await tab(), 'four');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-value')), 'four');
    await closePage(page);
  });

  test('palette: scores decide the order, groups keep their first entry, Enter runs the selection 130 ms later', async () => {
    const page = await gallery('c=palette', { clock: true });
    await page.keyboard.press('Control+k');
    const dialog = page.getByRole('dialog', { name: 'Command palette' });
    await dialog.waitFor();
    await page.keyboard.type('se');
    const shown = () => dialog.getByRole('option').evaluateAll((els) => els.map((e) => e.getAttribute('data-command-id')));
    assert.deepEqual(await shown(), ['nav-a', 'nav-b', 'set-a']);
    assert.deepEqual(await dialog.locator('.group-label').allTextContents(), ['Navigation', 'Settings']);
    await page.keyboard.press('ArrowDown');
    assert.equal(await dialog.locator('[aria-selected="true"]').getAttribute('data-command-id'), 'nav-b');
    await screenshot(page, 'palette');
    await page.keyboard.press('Enter');
    await page.clock.runFor(129);
    assert.deepEqual(await page.evaluate(() => window.__ran), []);
    await page.clock.runFor(1);
    assert.deepEqual(await page.evaluate(() => window.__ran), ['nav-b']);
    assert.equal(await page.locator('#palette-open').innerText(), 'closed');

    // A match on the description alone keeps the entry, with nothing highlighted.
    await page.keyboard.press('Control+k');
    await page.keyboard.type('xyzzy');
    assert.deepEqual(await shown(), ['desc']);
    assert.equal(await dialog.locator('mark').count(), 0);
    assert.match(await dialog.locator('footer').innerText(), /^1 command$/);
    await page.keyboard.press('Control+a');
    await page.keyboard.type('qqq');
    assert.equal(await dialog.locator('.empty').innerText(), 'No commands match "qqq"');
    // A disabled entry does not run.
    await page.keyboard.press('Control+a');
    await page.keyboard.type('locked');
    await page.keyboard.press('Enter');
    await page.clock.runFor(500);
    assert.deepEqual(await page.evaluate(() => window.__ran), ['nav-b']);
    await page.keyboard.press('Escape');
    await page.clock.runFor(200);
    assert.equal(await page.locator('#palette-open').innerText(), 'closed');
    await closePage(page);
  });
});
