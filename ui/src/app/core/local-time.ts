/**
 * Milliseconds since 1970 of an RFC 3339 text; -Infinity for any other text, so it
 * sorts as the oldest. Fractions beyond milliseconds (the cloud's timestamps carry up to nine
 * digits) are dropped first: not every engine reads them.
 */
export function timeOf(text: string): number {
  // Engines read other forms loosely ("7 March" as a day of 2001): only RFC 3339 counts.
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(text)) {
    return -Infinity;
  }
  const value = Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(value) ? -Infinity : value;
}

/**
 * A date-time text (RFC 3339) in the platform's locale and local time: its short date-and-time
 * form, or its full one. A text that is not a time is shown as it is.
 */
export function localTime(text: string, style: 'short' | 'full' = 'short'): string {
  const time = timeOf(text);
  if (time === -Infinity) {
    return text;
  }
  const date = new Date(time);
  return style === 'short'
    ? date.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' })
    : date.toLocaleString();
}
