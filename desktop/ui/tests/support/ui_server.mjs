// Where the browser tests load the UI from. Today a node server over the
// built directory; switching the tests to the desktop's own asset server is a
// change of this one function.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveBuild } from './serve.mjs';

export const UI_ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD_DIR = join(UI_ROOT, 'build');
export const FIXTURES_DIR = join(UI_ROOT, 'tests', 'fixtures', 'dist');

/** Starts a server for the built UI (or another built directory); resolves to {url, close}. */
export function startUiServer(dir = BUILD_DIR) {
  return serveBuild(dir);
}
