import { describe, expect, it } from 'vitest';

import { localTime, timeOf } from './local-time';

describe('timeOf and localTime', () => {
  it.each([
    ['2025-03-04T10:15:30Z', Date.UTC(2025, 2, 4, 10, 15, 30)],
    ['2025-03-04T10:15:30.250Z', Date.UTC(2025, 2, 4, 10, 15, 30, 250)],
    ['2025-03-04T10:15:30.123456789Z', Date.UTC(2025, 2, 4, 10, 15, 30, 123)],
    ['2025-03-04T10:15:30.120+00:00', Date.UTC(2025, 2, 4, 10, 15, 30, 120)],
    ['', -Infinity],
    ['7 March', -Infinity],
  ])('%s', (text, time) => {
    expect(timeOf(text)).toBe(time);
  });

  it('shows a text that is not a time as it is', () => {
    expect(localTime('')).toBe('');
    expect(localTime('soon')).toBe('soon');
    expect(localTime('2025-03-04T10:15:30.123456Z')).not.toBe('2025-03-04T10:15:30.123456Z');
  });
});
