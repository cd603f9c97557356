// "<n> tool" / "<n> tools" and the same for skills.
export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}
