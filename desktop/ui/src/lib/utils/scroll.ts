// Infinite scrolling on the shell's content area, the element that scrolls
// every page.

export const NEAR_BOTTOM_PX = 200;

/** The shell's scrolling content element, when the shell is there. */
export function scrollRoot(): HTMLElement | null {
  return typeof document === 'undefined' ? null : document.querySelector<HTMLElement>('[data-scroll-root]');
}

/**
 * Calls `cb` whenever less than `threshold` pixels of the content area are
 * left below the visible part: on each scroll, and on each change of the
 * size of the area or of the page in it. A page whose first rows fit
 * without a scrollbar has no scroll to wait for; a page that arrives and
 * still fits asks for the next one. Returns the function that stops
 * listening.
 */
export function onNearBottom(cb: () => void, threshold = NEAR_BOTTOM_PX): () => void {
  const el = scrollRoot();
  if (!el) return () => {};
  const check = () => {
    if (el.scrollHeight - el.scrollTop - el.clientHeight < threshold) cb();
  };
  el.addEventListener('scroll', check, { passive: true });
  const sizes = new ResizeObserver(check);
  const observeChildren = () => {
    for (const child of el.children) sizes.observe(child);
  };
  sizes.observe(el);
  observeChildren();
  const children = new MutationObserver(observeChildren);
  children.observe(el, { childList: true });
  return () => {
    el.removeEventListener('scroll', check);
    sizes.disconnect();
    children.disconnect();
  };
}
