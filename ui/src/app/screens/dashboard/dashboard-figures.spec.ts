import { describe, expect, it } from 'vitest';

import { BackupRecord } from '../../core/commands/backups';
import { NetworkStatus, SystemInfo, TelemetrySnapshot } from '../../core/commands/services';
import {
  cpuClass,
  diskClass,
  downloadClass,
  lastBackupAge,
  latencyClass,
  networkStatClass,
  networkStatValue,
  oneDecimal,
  parseTime,
  ramClass,
  timeAgo,
  uploadClass,
  whole,
} from './dashboard-figures';

const telemetry = (fields: Partial<TelemetrySnapshot>): TelemetrySnapshot => ({
  timestamp: '2025-03-04T12:00:00Z',
  cpu_percent: 0,
  ram_gb: 0,
  disk_percent: 0,
  services: {},
  ...fields,
});
const info: SystemInfo = { os: 'linux', arch: 'x86_64', hostname: 'h', cpu_cores: 8, total_ram_gb: 16, disk_free_gb: 1 };
const status = (connected: boolean, latency_ms: number | null): NetworkStatus => ({
  connected,
  latency_ms,
  gcp_reachable: false,
  gcp_latency_ms: null,
  checked_at: '2025-03-04T12:00:00Z',
});

describe('tile colours', () => {
  it.each([
    [50, 'blue'],
    [50.5, 'orange'],
    [80, 'orange'],
    [80.5, 'red'],
  ])('CPU %d%% is %s', (cpu, colour) => expect(cpuClass(telemetry({ cpu_percent: cpu }))).toBe(colour));

  it.each([
    [70, 'green'],
    [70.1, 'orange'],
    [90, 'orange'],
    [90.1, 'red'],
  ])('disk %d%% is %s', (disk, colour) => expect(diskClass(telemetry({ disk_percent: disk }))).toBe(colour));

  it('reads a missing snapshot as 0', () => {
    expect(cpuClass(null)).toBe('blue');
    expect(diskClass(null)).toBe('green');
  });

  it.each([
    [13.7, 'red'], // 85.6 %
    [13.5, 'orange'], // 84.4 %
    [9.7, 'orange'], // 60.6 %
    [9.5, 'purple'], // 59.4 %
  ])('RAM %d of 16 GB is %s', (ram, colour) => expect(ramClass(telemetry({ ram_gb: ram }), info)).toBe(colour));

  it('RAM is purple until both answers are there', () => {
    expect(ramClass(null, info)).toBe('purple');
    expect(ramClass(telemetry({ ram_gb: 15 }), null)).toBe('purple');
  });

  it.each([
    [null, 'muted'],
    [status(false, null), 'orange'],
    [status(true, 250), 'orange'],
    [status(true, 200), 'green'],
    [status(true, null), 'green'],
  ])('network %j is %s', (network, colour) => expect(networkStatClass(network)).toBe(colour));

  it.each([
    [null, '—'],
    [status(false, null), 'Offline'],
    [status(true, 250), '250 ms'],
    [status(true, 1500), '1,500 ms'],
    [status(true, null), 'Online'],
  ])('network %j reads %s', (network, text) => expect(networkStatValue(network)).toBe(text));
});

describe('value colours', () => {
  it.each([
    [null, ''],
    [0, ''],
    [99, 'green'],
    [100, 'orange'],
    [299, 'orange'],
    [300, 'red'],
  ])('latency %s is "%s"', (latency, colour) => expect(latencyClass(latency)).toBe(colour));

  it.each([
    [null, ''],
    [0, ''],
    [2, 'red'],
    [2.1, 'orange'],
    [10, 'orange'],
    [10.04, 'green'],
  ])('download %s is "%s"', (mbps, colour) => expect(downloadClass(mbps)).toBe(colour));

  it.each([
    [null, ''],
    [1, 'red'],
    [1.5, 'orange'],
    [5, 'orange'],
    [5.01, 'green'],
  ])('upload %s is "%s"', (mbps, colour) => expect(uploadClass(mbps)).toBe(colour));
});

describe('number formats', () => {
  it.each([
    [0, '0'],
    [49.5, '50'],
    [1234.4, '1,234'],
    [1234567, '1,234,567'],
  ])('whole %d is %s', (value, text) => expect(whole(value)).toBe(text));

  it.each([
    [10, '10.0'],
    [10.04, '10.0'],
    [13.66, '13.7'],
    [1234.56, '1,234.6'],
  ])('one decimal %d is %s', (value, text) => expect(oneDecimal(value)).toBe(text));
});

describe('timeAgo', () => {
  const now = Date.parse('2025-03-04T12:00:00Z');
  it.each([
    [0, 'Just now'],
    [59, 'Just now'],
    [60, '1m ago'],
    [90, '1m ago'],
    [3599, '59m ago'],
    [3600, '1h ago'],
    [86399, '23h ago'],
    [90000, '1d ago'],
    [200000, '2d ago'],
  ])('%d s ago is %s', (seconds, text) => expect(timeAgo(now - seconds * 1000, now)).toBe(text));

  it('reads fractions of any length and the Z form', () => {
    expect(parseTime('2025-03-04T11:58:30.123456789Z')).toBe(Date.parse('2025-03-04T11:58:30.123Z'));
    expect(parseTime('2025-03-04T11:58:30Z')).toBe(now - 90_000);
    expect(parseTime('yesterday')).toBeNaN();
  });

  it('ages the newest completed backup and ignores the others', () => {
    const record = (status: BackupRecord['status'], created_at: string): BackupRecord => ({
      id: created_at,
      type: 'full',
      status,
      size_mb: 1,
      created_at,
      uploaded: false,
      lan_copied: false,
    });
    const history = [
      record('failed', '2025-03-04T11:59:50Z'),
      record('completed', '2025-03-03T11:00:00Z'),
      record('completed', '2025-03-04T11:58:30.5Z'),
      record('in_progress', '2025-03-04T11:59:59Z'),
    ];
    expect(lastBackupAge(history, now)).toBe('1m ago');
    expect(lastBackupAge([history[0], history[3]], now)).toBeNull();
    expect(lastBackupAge([], now)).toBeNull();
  });
});
