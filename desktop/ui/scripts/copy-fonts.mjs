// Copies the eleven latin WOFF2 files the UI ships from the @fontsource
// packages into static/fonts/<family>/, where the build picks them up. Files
// already up to date are left alone, so an unchanged build stays unchanged.
import { copyFileSync, mkdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

// family directory under static/fonts, package, file prefix, weights
const FONTS = [
  ['display', '@fontsource/source-serif-4', 'source-serif-4', [400, 500, 600, 700]],
  ['body', '@fontsource/inter', 'inter', [400, 500, 600, 700, 800]],
  ['mono', '@fontsource/jetbrains-mono', 'jetbrains-mono', [400, 700]],
];

let copied = 0;
for (const [family, pkg, prefix, weights] of FONTS) {
  const out = join(root, 'static', 'fonts', family);
  mkdirSync(out, { recursive: true });
  for (const weight of weights) {
    const name = `${prefix}-latin-${weight}-normal.woff2`;
    const from = join(root, 'node_modules', pkg, 'files', name);
    const to = join(out, name);
    let fresh = false;
    try {
      fresh = statSync(to).size === statSync(from).size && statSync(to).mtimeMs >= statSync(from).mtimeMs;
    } catch {
      fresh = false;
    }
    if (!fresh) {
      copyFileSync(from, to);
      copied++;
    }
  }
}
if (copied) console.log(`fonts: copied ${copied} file(s)`);
