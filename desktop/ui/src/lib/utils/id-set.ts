// Sets of ids with an action in flight, replaced as a whole on each change so
// that state holding them notices.
export const withId = (set: ReadonlySet<string>, id: string): Set<string> => new Set([...set, id]);

export function withoutId(set: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(set);
  next.delete(id);
  return next;
}
