// The settings categories in the order of the page's sidebar.
import type { Component } from 'svelte';
import Bell from '@lucide/svelte/icons/bell';
import Bot from '@lucide/svelte/icons/bot';
import Database from '@lucide/svelte/icons/database';
import FileText from '@lucide/svelte/icons/file-text';
import Folder from '@lucide/svelte/icons/folder';
import Info from '@lucide/svelte/icons/info';
import Palette from '@lucide/svelte/icons/palette';
import Search from '@lucide/svelte/icons/search';
import Sparkles from '@lucide/svelte/icons/sparkles';
import User from '@lucide/svelte/icons/user';
import type { SettingsCategory } from '$lib/stores/settings.svelte';

export const CATEGORY_ITEMS: { id: SettingsCategory; label: string; icon: Component<{ size?: number; strokeWidth?: number }> }[] = [
  { id: 'account', label: 'Account', icon: User },
  { id: 'workspace', label: 'Workspace', icon: Folder },
  { id: 'data', label: 'Data', icon: Database },
  { id: 'providers', label: 'AI Providers', icon: Bot },
  { id: 'search', label: 'Search', icon: Search },
  { id: 'context', label: 'Context', icon: FileText },
  { id: 'skills', label: 'Skills', icon: Sparkles },
  { id: 'notifications', label: 'Notifications', icon: Bell },
  { id: 'appearance', label: 'Appearance', icon: Palette },
  { id: 'about', label: 'About', icon: Info },
];
