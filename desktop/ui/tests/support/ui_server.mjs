// Where the browser tests load the UI from: the built UI through the
// desktop's own asset server (the packing, lookup and policy headers the
// desktop serves it with) when OSTREL_UI_ASSET_SERVER names that program;
// the test-only builds (which are no app and have no index.html), and any
// test run by hand without it, through a node server over the directory.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveBuild } from './serve.mjs';

export const UI_ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD_DIR = join(UI_ROOT, 'build');
export const FIXTURES_DIR = join(UI_ROOT, 'tests', 'fixtures', 'dist');

/** Starts a server for the built UI (or another built directory); resolves to {url, close}. */
export function startUiServer(dir = BUILD_DIR) {
  const program = process.env.OSTREL_UI_ASSET_SERVER;
  return program && dir === BUILD_DIR ? startAssetServer(program, dir) : serveBuild(dir);
}

function startAssetServer(program, dir) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['--port', '0', '--dir', dir], { stdio: ['ignore', 'pipe', 'inherit'] });
    const exited = new Promise((r) => child.once('exit', r));
    const failed = (why) => {
      child.kill('SIGKILL');
      reject(new Error(`asset server: ${why}`));
    };
    const timer = setTimeout(() => failed('no address within 30 s'), 30_000);
    child.once('error', (err) => failed(err.message));
    child.once('exit', (code) => failed(`exited with ${code} before it listened`));
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (!m) return failed(`unexpected first line ${JSON.stringify(line)}`);
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolve({
        url: m[1],
        close: () => {
          child.kill('SIGTERM');
          return exited;
        },
      });
    });
  });
}
