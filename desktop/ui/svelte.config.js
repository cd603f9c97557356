import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // A single-page application: every route is rendered in the web view, and
    // any path the asset table does not hold is answered with index.html.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
    paths: { base: '' },
    // The version file is written at build time; the UI never polls it.
    version: { pollInterval: 0 },
  },
};

export default config;
