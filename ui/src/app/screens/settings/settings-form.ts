import { formatDate } from '@angular/common';

import { ConfigSyncStatus } from '../../core/commands/cloud-settings';
import { CorlenConfig } from '../../core/commands/config';
import { FieldFault, MAX_COUNT, NumberRange, PORT_RANGE, readNumber } from '../../core/config-draft';

/** The daemon part of the form, apart from the record until it is saved. */
export interface DaemonForm {
  port: number;
  apiKey: string;
  backupEnabled: boolean;
  /** "HH:MM"; empty: the schedule runs by interval. */
  backupTime: string;
  backupType: string;
  backupIntervalHours: number;
  telemetryMinutes: number;
}

export type DaemonNumberKey = 'port' | 'backupIntervalHours' | 'telemetryMinutes';

const DAEMON_NUMBER_RANGES: Record<DaemonNumberKey, NumberRange> = {
  port: PORT_RANGE,
  backupIntervalHours: { min: 1, max: MAX_COUNT },
  telemetryMinutes: { min: 0, max: MAX_COUNT },
};

/** The configuration draft's name of a daemon form field. */
export function daemonField(key: DaemonNumberKey): string {
  return `daemon.${key}`;
}

/** `text` typed into the daemon form's number field `key`: the form taking it, or its fault. */
export function readDaemonNumber(
  form: DaemonForm,
  key: DaemonNumberKey,
  text: string,
): { form: DaemonForm; fault: FieldFault | null } {
  const reading = readNumber(text, DAEMON_NUMBER_RANGES[key]);
  return reading.value === null
    ? { form, fault: { text, message: reading.message } }
    : { form: { ...form, [key]: reading.value }, fault: null };
}

/** What the form shows for a record without a daemon table: the daemon's own defaults. */
export const DEFAULT_DAEMON_FORM: Readonly<DaemonForm> = {
  port: 9090,
  apiKey: '',
  backupEnabled: true,
  backupTime: '02:00',
  backupType: 'full',
  backupIntervalHours: 24,
  telemetryMinutes: 15,
};

/** The form filled from the record's daemon table, or `current` unchanged when it has none. */
export function daemonFormFrom(config: CorlenConfig, current: DaemonForm): DaemonForm {
  const daemon = config.daemon;
  if (daemon === null) {
    return current;
  }
  return {
    port: daemon.port,
    apiKey: daemon.api_key,
    backupEnabled: daemon.backup_schedule.enabled,
    backupTime: daemon.backup_schedule.backup_time ?? '',
    backupType: daemon.backup_schedule.backup_type,
    backupIntervalHours: daemon.backup_schedule.interval_hours,
    telemetryMinutes: daemon.telemetry_interval_minutes,
  };
}

/** The record to save: `config` with its daemon table made from the form. */
export function withDaemonForm(config: CorlenConfig, form: DaemonForm): CorlenConfig {
  return {
    ...config,
    daemon: {
      port: form.port,
      api_key: form.apiKey,
      backup_schedule: {
        enabled: form.backupEnabled,
        interval_hours: form.backupIntervalHours,
        backup_type: form.backupType,
        backup_time: form.backupTime === '' ? null : form.backupTime,
      },
      telemetry_interval_minutes: form.telemetryMinutes,
    },
  };
}

/** The sync status as the screen shows it. */
export interface SyncStatusView {
  lastSynced: Date | null;
  pendingChanges: number;
}

export function syncStatusView(status: ConfigSyncStatus): SyncStatusView {
  return {
    lastSynced: status.last_synced === null ? null : new Date(status.last_synced),
    pendingChanges: status.pending_count,
  };
}

/** The short local form "3/4/26, 10:15 AM"; empty for no date. */
export function shortDateTime(date: Date | null): string {
  return date === null ? '' : formatDate(date, 'short', 'en-US');
}
