// Infinite scrolling on the shell's content area, the element that scrolls
// every page.

export const NEAR_BOTTOM_PX = 200;

/** The shell's scrolling content element, when the shell is there. */
export function scrollRoot(): HTMLElement | null {
  return typeof document === 'undefined' ? null : document.querySelector<HTMLElement>('[data-scroll-root]');
}

/**
 * Calls `cb` on each scroll of the content area that leaves less than
 * `threshold` pixels below the visible part. Returns the function that stops
 * listening.
 */
export function onNearBottom(cb: () => void, threshold = NEAR_BOTTOM_PX): () => void {
  const el = scrollRoot();
  if (!el) return () => {};
  const check = () => {
    if (el.scrollHeight - el.scrollTop - el.clientHeight < threshold) cb();
  };
  el.addEventListener('scroll', check, { passive: true });
  return () => el.removeEventListener('scroll', check);
}
