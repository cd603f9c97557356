// Opening things outside the web view: links in the default browser, paths in
// the file manager.
import { openUrl, revealItemInDir } from '$lib/desktop/bridge';

/** Opens the URL in the default browser; falls back to a new browsing context. Never fails. */
export async function openExternal(url: string): Promise<void> {
  try {
    await openUrl(url);
  } catch {
    try {
      window.open(url, '_blank', 'noopener,noreferrer');
    } catch {
      // nothing more to try
    }
  }
}

/** Shows the item in the file manager; failures are ignored. */
export async function revealInFileManager(path: string): Promise<void> {
  try {
    await revealItemInDir([path]);
  } catch {
    // the user sees nothing happen, as with any refused opener call
  }
}
