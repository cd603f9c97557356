// The entries of the shell's command palette.
import type { PaletteCommand } from '$lib/ui/palette';
import { scanContextFiles } from '$lib/stores/context-files.svelte';
import { loadPlugins } from '$lib/stores/plugins.svelte';
import { scanSkills } from '$lib/stores/skills.svelte';

export interface PaletteActions {
  navigate: (path: string) => void;
  newChat: () => void;
  restartServer: () => void;
}

const NAVIGATION: [string, string, string | undefined][] = [
  ['Dashboard', '/', 'Ctrl 1'],
  ['Chat', '/chat', 'Ctrl 2'],
  ['Channels', '/channels', 'Ctrl 3'],
  ['Memory', '/memory', 'Ctrl 4'],
  ['Schedule', '/schedule', 'Ctrl 5'],
  ['Plugins', '/plugins', 'Ctrl 6'],
  ['Context', '/context', 'Ctrl 7'],
  ['Skills', '/skills', 'Ctrl 8'],
  ['Remote Access', '/remote-access', undefined],
  ['Settings', '/settings', 'Ctrl ,'],
];

const SETTINGS: [string, string][] = [
  ['Account', 'account'],
  ['Workspace', 'workspace'],
  ['Data', 'data'],
  ['AI Providers', 'providers'],
  ['Search', 'search'],
  ['Context', 'context'],
  ['Skills', 'skills'],
  ['Notifications', 'notifications'],
  ['Appearance', 'appearance'],
  ['About', 'about'],
];

export function paletteCommands(a: PaletteActions): PaletteCommand[] {
  return [
    ...NAVIGATION.map(([label, path, shortcut]) => ({
      id: `nav-${path}`,
      label: `Go to ${label}`,
      shortcut,
      group: 'Navigation',
      action: () => a.navigate(path),
    })),
    { id: 'chat-new', label: 'New Conversation', shortcut: 'Ctrl N', group: 'Chat', action: a.newChat },
    { id: 'memory-search', label: 'Search Memories', group: 'Memory', action: () => a.navigate('/memory') },
    // The settings page takes its category from the address.
    ...SETTINGS.map(([label, category]) => ({
      id: `settings-${category}`,
      label,
      group: 'Settings',
      action: () => a.navigate(`/settings?category=${category}`),
    })),
    // The scans fill the stores the pages show, then the page opens.
    { id: 'plugins-scan', label: 'Scan for Plugins', group: 'Plugins', action: () => { void loadPlugins(); a.navigate('/plugins'); } },
    { id: 'skills-scan', label: 'Scan Skills', group: 'Skills', action: () => { void scanSkills(); a.navigate('/skills'); } },
    { id: 'context-scan', label: 'Scan Context Files', group: 'Context', action: () => { void scanContextFiles(); a.navigate('/context'); } },
    { id: 'system-restart', label: 'Restart Server', group: 'System', action: a.restartServer },
  ];
}
