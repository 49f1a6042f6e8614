import { describe, expect, it } from 'vitest';

import { Alert, alertCounts, severityLook, sortAlerts } from './alert-records';

const alert = (id: string, severity: string, created_at: string, acknowledged = false): Alert => ({
  id,
  severity,
  category: 'general',
  title: id,
  message: '',
  acknowledged,
  created_at,
  acknowledged_at: null,
});

const ids = (alerts: Alert[]) => alerts.map((a) => a.id);

describe('sortAlerts', () => {
  it('puts severity before time: an older critical alert before a warning of today', () => {
    expect(
      ids(sortAlerts([alert('warn', 'warning', '2025-03-04T10:00:00Z'), alert('crit', 'critical', '2025-03-02T10:00:00Z')])),
    ).toEqual(['crit', 'warn']);
  });

  it('lists the newer of two alerts of one severity first', () => {
    expect(
      ids(sortAlerts([alert('older', 'critical', '2025-03-01T00:00:00Z'), alert('newer', 'critical', '2025-03-02T00:00:00Z')])),
    ).toEqual(['newer', 'older']);
  });

  it('puts unknown severities after the known ones, newest first among them, in any input order', () => {
    const alerts = [
      alert('odd-old', 'emergency', '2025-01-01T00:00:00Z'),
      alert('info', 'info', '2025-01-01T00:00:00Z'),
      alert('odd-new', 'notice', '2025-03-01T00:00:00Z'),
      alert('crit', 'critical', '2025-01-01T00:00:00Z'),
      alert('no-time', 'warning', ''),
      alert('warn', 'warning', '2025-01-01T00:00:00Z'),
    ];
    const expected = ['crit', 'warn', 'no-time', 'info', 'odd-new', 'odd-old'];
    expect(ids(sortAlerts(alerts))).toEqual(expected);
    expect(ids(sortAlerts([...alerts].reverse()))).toEqual(expected);
  });
});

describe('alertCounts and severityLook', () => {
  it('counts open alerts by severity; an unknown one only as unacknowledged', () => {
    expect(
      alertCounts([
        alert('a', 'critical', ''),
        alert('b', 'critical', '', true),
        alert('c', 'warning', ''),
        alert('d', 'mystery', ''),
      ]),
    ).toEqual({ critical: 1, warning: 1, info: 0, unacknowledged: 3 });
  });

  it.each([
    ['critical', 'error', 'red'],
    ['warning', 'warning', 'orange'],
    ['info', 'info', 'blue'],
    ['toString', 'help', ''],
    ['Critical', 'help', ''],
  ])('%s shows the icon %s', (severity, icon, colour) => {
    expect(severityLook(severity)).toMatchObject({ icon, colour });
  });
});
