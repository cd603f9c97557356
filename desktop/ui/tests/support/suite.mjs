// The frame of every browser test file: one browser, the UI server and a fake
// server per file, torn down after it; the whole file skips (or, when the
// browser is required, fails) without chromium.
import { after, before, describe } from 'node:test';
import { browserSkipReason, launch } from './browser.mjs';
import { startFakeServer } from './fake_server.mjs';
import { startUiServer } from './ui_server.mjs';

export function browserSuite(name, { dir, server = {} } = {}, body) {
  const skip = browserSkipReason();
  describe(name, { skip: skip ?? false }, () => {
    const h = {};
    before(async () => {
      h.browser = await launch();
      h.ui = await startUiServer(dir);
      h.server = await startFakeServer(server);
    });
    after(async () => {
      await h.browser?.close();
      await h.ui?.close();
      await h.server?.close();
    });
    body(h);
  });
}
