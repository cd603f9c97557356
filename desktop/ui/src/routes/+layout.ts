// Everything renders in the web view: no server-side rendering, no prerendering.
export const ssr = false;
export const prerender = false;
