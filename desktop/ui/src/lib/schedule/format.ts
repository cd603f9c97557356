// Dates on the automation cards, in the user's locale.

/** "Mar 15, 09:00": abbreviated month, day, two-digit hour and minute; "" for no valid date. */
export function formatShortDateTime(value: string): string {
  const t = new Date(value);
  if (Number.isNaN(t.getTime())) return '';
  return t.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}
