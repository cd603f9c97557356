// The shell's navigation items and global keyboard shortcuts.
import type { Component } from 'svelte';
import Brain from '@lucide/svelte/icons/brain';
import Clock from '@lucide/svelte/icons/clock';
import FileText from '@lucide/svelte/icons/file-text';
import Globe from '@lucide/svelte/icons/globe';
import LayoutDashboard from '@lucide/svelte/icons/layout-dashboard';
import MessageSquare from '@lucide/svelte/icons/message-square';
import Puzzle from '@lucide/svelte/icons/puzzle';
import Radio from '@lucide/svelte/icons/radio';
import Settings from '@lucide/svelte/icons/settings';
import Sparkles from '@lucide/svelte/icons/sparkles';

export interface NavItem {
  id: string;
  label: string;
  route: string;
  shortcut?: string;
  icon: Component<{ size?: number }>;
  /** A wider gap above this item. */
  gapBefore?: boolean;
}

export const NAV_ITEMS: NavItem[] = [
  { id: 'dashboard', label: 'Dashboard', route: '/', shortcut: 'Ctrl+1', icon: LayoutDashboard },
  { id: 'chat', label: 'Chat', route: '/chat', shortcut: 'Ctrl+2', icon: MessageSquare },
  { id: 'channels', label: 'Channels', route: '/channels', shortcut: 'Ctrl+3', icon: Radio },
  { id: 'memory', label: 'Memory', route: '/memory', shortcut: 'Ctrl+4', icon: Brain },
  { id: 'schedule', label: 'Schedule', route: '/schedule', shortcut: 'Ctrl+5', icon: Clock },
  { id: 'plugins', label: 'Plugins', route: '/plugins', shortcut: 'Ctrl+6', icon: Puzzle, gapBefore: true },
  { id: 'context', label: 'Context', route: '/context', shortcut: 'Ctrl+7', icon: FileText },
  { id: 'skills', label: 'Skills', route: '/skills', shortcut: 'Ctrl+8', icon: Sparkles },
  { id: 'remote-access', label: 'Remote Access', route: '/remote-access', icon: Globe, gapBefore: true },
  { id: 'settings', label: 'Settings', route: '/settings', shortcut: 'Ctrl+,', icon: Settings },
];

/** "/" is active only on itself; every other item also on the paths below it. */
export function isActive(route: string, path: string): boolean {
  return route === '/' ? path === '/' : path.startsWith(route);
}

export type ShortcutAction =
  | { kind: 'navigate'; path: string }
  | { kind: 'new-chat' }
  | { kind: 'toggle-sidebar' };

const DIGIT_ROUTES = ['/', '/chat', '/channels', '/memory', '/schedule', '/plugins', '/context', '/skills'];

export function inTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  const tag = el.tagName.toLowerCase();
  return tag === 'input' || tag === 'textarea' || tag === 'select' || el.isContentEditable;
}

/**
 * The action of a key press with Ctrl (or the Super key) held, or null. Ctrl+K belongs
 * to the command palette, which handles it itself.
 */
export function shortcutFor(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'target'>): ShortcutAction | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const key = e.key.toLowerCase();
  if (key === ',') return { kind: 'navigate', path: '/settings' };
  if (inTextField(e.target)) return null;
  if (key >= '1' && key <= '8' && key.length === 1) return { kind: 'navigate', path: DIGIT_ROUTES[Number(key) - 1] };
  if (key === 'n') return { kind: 'new-chat' };
  if (key === 'b') return { kind: 'toggle-sidebar' };
  return null;
}

export type Screen = 'splash' | 'failure' | 'database' | 'onboarding' | 'app';

/**
 * The screen for the desktop's state. `shown` is the screen on show now: the
 * setup restarts the server to bring the built-in database up, and stays on
 * show while the server starts again, so it keeps its place and the settings
 * it still has to write.
 */
export function chooseScreen(desktopState: string, onboardingComplete: boolean, shown: Screen | null = null): Screen {
  if (desktopState === 'starting_server' && shown === 'onboarding') return 'onboarding';
  if (['bootstrapping', 'obtaining_encryption_key', 'starting_server'].includes(desktopState)) return 'splash';
  if (['server_startup_failed', 'fatal_error', 'encryption_key_unavailable'].includes(desktopState)) return 'failure';
  if (desktopState === 'waiting_for_database') return onboardingComplete ? 'database' : 'onboarding';
  return 'app';
}
