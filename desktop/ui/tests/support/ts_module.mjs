// Loads a TypeScript module of the UI into node, for tests of code that needs
// no browser: esbuild (the build's own compiler) bundles the module with what
// it imports, and the bundle is imported from memory.
import { build } from 'esbuild';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const src = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');

/** The module at `path`, relative to src/ (e.g. 'lib/chat/live.ts'). */
export async function importSource(path) {
  const out = await build({
    entryPoints: [resolve(src, path)],
    bundle: true,
    write: false,
    format: 'esm',
    platform: 'neutral',
    target: 'es2022',
    alias: { $lib: resolve(src, 'lib') },
    logLevel: 'silent',
  });
  const code = out.outputFiles[0].text;
  return import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);
}
