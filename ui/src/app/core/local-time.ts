/**
 * A date-time text (RFC 3339) in the platform's locale and local time: its short date-and-time
 * form, or its full one. A text that is not a time is shown as it is.
 */
export function localTime(text: string, style: 'short' | 'full' = 'short'): string {
  const date = new Date(text);
  if (text === '' || Number.isNaN(date.getTime())) {
    return text;
  }
  return style === 'short'
    ? date.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' })
    : date.toLocaleString();
}
