// Type-to-select in list controls: letters typed within the window form a
// search text; the same letter again cycles through the options starting with it.
export const TYPEAHEAD_RESET_MS = 500;

export class Typeahead {
  private text = '';
  private last = 0;
  constructor(private readonly now: () => number = () => Date.now()) {}

  /** The index to make active after typing key, or -1 when nothing matches. */
  next(key: string, labels: string[], active: number): number {
    const t = this.now();
    if (t - this.last > TYPEAHEAD_RESET_MS) this.text = '';
    this.last = t;
    const k = key.toLowerCase();
    const repeat = this.text.length > 0 && [...this.text].every((c) => c === k);
    this.text += k;
    const lower = labels.map((l) => l.toLowerCase());
    if (repeat) {
      for (let i = 1; i <= lower.length; i++) {
        const at = (active + i) % lower.length;
        if (lower[at].startsWith(k)) return at;
      }
      return -1;
    }
    return lower.findIndex((l) => l.startsWith(this.text));
  }
}
