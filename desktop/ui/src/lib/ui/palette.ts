// Matching, scoring and grouping of command-palette entries.

export interface PaletteCommand {
  id: string;
  label: string;
  description?: string;
  shortcut?: string;
  group?: string;
  icon?: unknown;
  disabled?: boolean;
  action: () => void | Promise<void>;
}

export interface PaletteMatch {
  command: PaletteCommand;
  score: number;
  /** Indices of the label's characters that matched (empty when only the description matched). */
  matched: number[];
}

export interface PaletteGroup {
  group: string;
  items: PaletteMatch[];
}

/** Indices of the query's characters found in order in text (ignoring case), or null. */
export function matchInOrder(query: string, text: string): number[] | null {
  const q = query.toLowerCase();
  const t = text.toLowerCase();
  const out: number[] = [];
  let from = 0;
  for (const ch of q) {
    const at = t.indexOf(ch, from);
    if (at < 0) return null;
    out.push(at);
    from = at + 1;
  }
  return out;
}

export function scoreLabel(label: string, query: string, matched: number[]): number {
  const l = label.toLowerCase();
  const q = query.toLowerCase();
  let score = 0;
  if (l.startsWith(q)) score += 200;
  else if (l.includes(q)) score += 100;
  for (let i = 1; i < matched.length; i++) if (matched[i] === matched[i - 1] + 1) score += 15;
  for (const i of matched) if (i === 0 || ' -_'.includes(label[i - 1])) score += 10;
  return score - label.length;
}

/** The entries that match, best first; equal scores keep their given order. */
export function filterCommands(commands: PaletteCommand[], query: string): PaletteMatch[] {
  if (!query) return commands.map((command) => ({ command, score: 0, matched: [] }));
  const out: PaletteMatch[] = [];
  for (const command of commands) {
    const onLabel = matchInOrder(query, command.label);
    if (!onLabel && !(command.description && matchInOrder(query, command.description))) continue;
    const matched = onLabel ?? [];
    out.push({ command, score: scoreLabel(command.label, query, matched), matched });
  }
  // Array.prototype.sort is stable.
  return out.sort((a, b) => b.score - a.score);
}

/** Groups in the order of their first entry; the display order is the groups' items in turn. */
export function groupMatches(matches: PaletteMatch[]): PaletteGroup[] {
  const groups: PaletteGroup[] = [];
  const byName = new Map<string, PaletteGroup>();
  for (const m of matches) {
    const name = m.command.group ?? '';
    let g = byName.get(name);
    if (!g) {
      g = { group: name, items: [] };
      byName.set(name, g);
      groups.push(g);
    }
    g.items.push(m);
  }
  return groups;
}
