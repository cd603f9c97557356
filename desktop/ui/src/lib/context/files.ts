// The three workspace context files that shape the assistant's prompt, in the
// order the context page and the settings page list them.
import type { Component } from 'svelte';
import Bot from '@lucide/svelte/icons/bot';
import Heart from '@lucide/svelte/icons/heart';
import User from '@lucide/svelte/icons/user';

export interface ContextFileInfo {
  name: string;
  title: string;
  icon: Component<{ size?: number }>;
  description: string;
  hint: string;
}

export const CONTEXT_FILES: readonly ContextFileInfo[] = [
  {
    name: 'SOUL.md',
    title: 'Soul',
    icon: Heart,
    description:
      "Defines your AI's personality, values, and communication style. This is the foundation of how your AI presents itself.",
    hint: "Create a SOUL.md file in your workspace root to define your AI's character.",
  },
  {
    name: 'OWNER.md',
    title: 'Owner',
    icon: User,
    description:
      "Contains your personal preferences, work context, and interaction style. Helps your AI understand you better.",
    hint: 'Create an OWNER.md file in your workspace root to share your preferences.',
  },
  {
    name: 'AGENTS.md',
    title: 'Agents',
    icon: Bot,
    description:
      'Provides specific instructions for AI agents. Controls tool usage, coding patterns, and task execution behavior.',
    hint: 'Create an AGENTS.md file in your workspace root to control agent behavior.',
  },
];
