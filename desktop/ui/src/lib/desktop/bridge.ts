// The one door to the desktop application. The host injects
// window.__OSTREL_DESKTOP__ before any page script runs; everything the UI asks
// of the desktop is an `invoke` of a command, everything it hears is an event
// delivered to a `listen` handler with the event's payload.

export interface DesktopBridge {
  /** Runs a desktop command; rejects with the AppError JSON or a plain string. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a handler for a desktop event; resolves to its unlisten function. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

function bridge(): DesktopBridge {
  const b = typeof window === 'undefined' ? undefined : window.__OSTREL_DESKTOP__;
  if (!b) throw 'Desktop bridge not available';
  return b;
}

export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await bridge().invoke(cmd, args ?? {})) as T;
}

export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return bridge().listen(event, (payload) => handler(payload as T));
}

/**
 * The text shown for a failed invocation: a string as is; for an AppError
 * {type, data}, the data's reason, else its message, else its msg (the
 * configuration, file and keyring errors carry their text there); else the
 * value's own message; else the call site's fallback.
 */
export function errorText(err: unknown, fallback = 'Unknown error'): string {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object') {
    const data = (err as { data?: unknown }).data;
    if (data && typeof data === 'object') {
      const { reason, message, msg } = data as { reason?: unknown; message?: unknown; msg?: unknown };
      for (const text of [reason, message, msg]) if (typeof text === 'string' && text) return text;
    }
    const message = (err as { message?: unknown }).message;
    if (typeof message === 'string' && message) return message;
  }
  return fallback;
}

// Framework operations, under the names the host's permission table grants.

export function openUrl(url: string): Promise<void> {
  return invoke('plugin:opener|open_url', { url });
}

export function revealItemInDir(paths: string[]): Promise<void> {
  return invoke('plugin:opener|reveal_item_in_dir', { paths });
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

/** The native open dialog; resolves to the chosen path(s), or null when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

export function appVersion(): Promise<string> {
  return invoke('plugin:app|version');
}

export function startDragging(): Promise<void> {
  return invoke('plugin:window|start_dragging');
}
