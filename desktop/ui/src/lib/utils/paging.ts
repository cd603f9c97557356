// Paging of lists the server orders by time while rows keep changing (a
// conversation updated moves to the top, a task created comes first). A
// further page asked for by offset would repeat a row that moved down and
// skip one that moved up. Instead, the next page is asked for as the whole
// list so far and one page more, from the start, in one consistent answer,
// while that fits in what the server gives at once; beyond, by offset, with
// the rows already shown left out.

/** The most rows the list methods give in one answer. */
export const MAX_PAGE_ROWS = 100;

export interface NextPage {
  limit: number;
  offset: number;
  /** The answer replaces the rows shown (it is the list from its start). */
  replace: boolean;
}

export function nextPage(shown: number, pageSize: number): NextPage {
  if (shown + pageSize <= MAX_PAGE_ROWS) return { limit: shown + pageSize, offset: 0, replace: true };
  return { limit: pageSize, offset: shown, replace: false };
}

/** The rows shown after an answer to nextPage: replaced, or with the new rows added. */
export function withPage<T>(shown: T[], page: T[], next: NextPage, key: (row: T) => string): T[] {
  if (next.replace) return page;
  const known = new Set(shown.map(key));
  return [...shown, ...page.filter((row) => !known.has(key(row)))];
}
