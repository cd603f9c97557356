// The toast queue: a process-wide list any page may add to; the Toaster shows it.
export type ToastType = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: string;
  type: ToastType;
  message: string;
  description?: string;
  duration: number;
  dismissible: boolean;
  action?: { label: string; onclick: () => void };
  leaving: boolean;
}

export interface ToastOptions {
  type?: ToastType;
  description?: string;
  duration?: number;
  dismissible?: boolean;
  action?: { label: string; onclick: () => void };
}

export const MAX_TOASTS = 5;
export const TOAST_EXIT_MS = 150;

const list = $state<Toast[]>([]);
let counter = 0;

function add(message: string, options: ToastOptions = {}): string {
  const id = `toast-${++counter}`;
  list.unshift({
    id,
    type: options.type ?? 'info',
    message,
    description: options.description,
    duration: options.duration ?? 5000,
    dismissible: options.dismissible ?? true,
    action: options.action,
    leaving: false,
  });
  if (list.length > MAX_TOASTS) list.splice(MAX_TOASTS);
  return id;
}

/** Plays the exit animation, then removes the toast. */
function dismiss(id: string): void {
  const t = list.find((x) => x.id === id);
  if (!t || t.leaving) return;
  t.leaving = true;
  setTimeout(() => {
    const at = list.findIndex((x) => x.id === id);
    if (at >= 0) list.splice(at, 1);
  }, TOAST_EXIT_MS);
}

export const toasts = {
  get items(): readonly Toast[] {
    return list;
  },
  add,
  success: (message: string, options: Omit<ToastOptions, 'type'> = {}) => add(message, { ...options, type: 'success' }),
  error: (message: string, options: Omit<ToastOptions, 'type'> = {}) => add(message, { ...options, type: 'error' }),
  warning: (message: string, options: Omit<ToastOptions, 'type'> = {}) => add(message, { ...options, type: 'warning' }),
  info: (message: string, options: Omit<ToastOptions, 'type'> = {}) => add(message, { ...options, type: 'info' }),
  dismiss,
  clear: () => list.splice(0),
};
