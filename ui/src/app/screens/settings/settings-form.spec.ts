import { describe, expect, it } from 'vitest';

import { CorlenConfig } from '../../core/commands/config';
import { configRecord } from '../../../testing/config-record';
import {
  DEFAULT_DAEMON_FORM,
  DaemonForm,
  daemonFormFrom,
  readDaemonNumber,
  shortDateTime,
  syncStatusView,
  withDaemonForm,
} from './settings-form';

const record = (daemon: CorlenConfig['daemon']): CorlenConfig => configRecord({ daemon });

describe('the daemon form', () => {
  it('keeps its values for a record without a daemon table', () => {
    const edited: DaemonForm = { ...DEFAULT_DAEMON_FORM, port: 9191 };
    expect(daemonFormFrom(record(null), edited)).toBe(edited);
  });

  it('reads a daemon table, a missing daily time as the empty text, and writes it back', () => {
    const daemon = {
      port: 8088,
      api_key: 'k',
      backup_schedule: { enabled: false, interval_hours: 6, backup_type: 'partial', backup_time: null },
      telemetry_interval_minutes: 0,
    };
    const form = daemonFormFrom(record(daemon), DEFAULT_DAEMON_FORM);
    expect(form).toEqual({
      port: 8088,
      apiKey: 'k',
      backupEnabled: false,
      backupTime: '',
      backupType: 'partial',
      backupIntervalHours: 6,
      telemetryMinutes: 0,
    });
    expect(withDaemonForm(record(null), form).daemon).toEqual(daemon);
  });

  it('leaves the rest of the record alone', () => {
    const config = record(null);
    const saved = withDaemonForm(config, { ...DEFAULT_DAEMON_FORM, port: 8088 });
    expect(saved.daemon?.port).toBe(8088);
    expect(saved.daemon?.backup_schedule.backup_time).toBe('02:00');
    expect({ ...saved, daemon: null }).toEqual(config);
    expect(config.daemon).toBeNull();
  });

  it.each([
    ['port', '8088', 8088],
    ['port', '', null],
    ['port', '0', null],
    ['port', '70000', null],
    ['backupIntervalHours', '6', 6],
    ['backupIntervalHours', '0', null],
    ['backupIntervalHours', '1.5', null],
    ['telemetryMinutes', '0', 0],
    ['telemetryMinutes', '4294967295', 4294967295],
    ['telemetryMinutes', '4294967296', null],
    ['telemetryMinutes', ' ', null],
  ] as const)('takes %s %j as %j, or keeps its value and refuses the text', (key, text, value) => {
    const read = readDaemonNumber(DEFAULT_DAEMON_FORM, key, text);
    if (value === null) {
      expect(read.form).toBe(DEFAULT_DAEMON_FORM);
      expect(read.fault?.text).toBe(text);
      expect(read.fault?.message).toMatch(/^Enter a whole number from \d+ to \d+$/);
    } else {
      expect(read.form).toEqual({ ...DEFAULT_DAEMON_FORM, [key]: value });
      expect(read.fault).toBeNull();
    }
  });
});

describe('the sync status', () => {
  it('reads the time as a date and shows it in the short local form', () => {
    const view = syncStatusView({ last_synced: '2026-03-04T10:15:00.123456Z', pending_count: 2 });
    expect(view.pendingChanges).toBe(2);
    expect(view.lastSynced?.getTime()).toBe(Date.UTC(2026, 2, 4, 10, 15, 0, 123));
    const local = new Date(2026, 2, 4, 22, 5);
    // en-US puts a narrow no-break space before AM and PM.
    expect(shortDateTime(local)).toBe('3/4/26, 10:05\u202fPM');
  });

  it('shows nothing for a server that never synced', () => {
    const view = syncStatusView({ last_synced: null, pending_count: 0 });
    expect(view.lastSynced).toBeNull();
    expect(shortDateTime(view.lastSynced)).toBe('');
  });
});
