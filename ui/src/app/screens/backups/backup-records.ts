import { BackupRecord } from '../../core/commands/backups';
import { timeOf } from '../../core/local-time';

export type { BackupRecord, BackupResult, BinlogStatus } from '../../core/commands/backups';

export interface BackupTotals {
  completed: number;
  uploaded: number;
  /** Megabytes of every record over 1024, one decimal, " GB". */
  totalSize: string;
  /** `created_at` of the newest completed backup, by time; null when there is none. */
  lastBackup: string | null;
}

export function backupTotals(records: readonly BackupRecord[]): BackupTotals {
  const completed = records.filter((record) => record.status === 'completed');
  const megabytes = records.reduce((sum, record) => sum + record.size_mb, 0);
  const newest = completed.reduce<BackupRecord | null>(
    (best, record) => (best === null || timeOf(record.created_at) > timeOf(best.created_at) ? record : best),
    null,
  );
  return {
    completed: completed.length,
    uploaded: records.filter((record) => record.uploaded).length,
    totalSize: `${(megabytes / 1024).toFixed(1)} GB`,
    lastBackup: newest?.created_at ?? null,
  };
}

/**
 * Why the restore would refuse this backup, or null when it takes it: only completed full backups
 * come back (a partial one holds the table definitions only).
 */
export function restoreBlocker(record: BackupRecord): string | null {
  if (record.status !== 'completed') {
    return 'Only completed backups can be restored';
  }
  if (record.type !== 'full') {
    return 'A partial backup holds table definitions only and cannot be restored';
  }
  return null;
}

/** The failure text a failed record shows; nothing for any other record. */
export function errorText(record: BackupRecord): string | null {
  return record.status === 'failed' ? (record.error ?? 'Unknown error') : null;
}
