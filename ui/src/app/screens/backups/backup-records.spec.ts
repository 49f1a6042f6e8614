import { describe, expect, it } from 'vitest';

import { BackupRecord, backupTotals, errorText, restoreBlocker } from './backup-records';

const record = (overrides: Partial<BackupRecord>): BackupRecord => ({
  id: 'H01-TAVO-04-03-2025-10-15-AM',
  type: 'full',
  status: 'completed',
  size_mb: 0,
  created_at: '2025-03-04T10:15:30Z',
  uploaded: false,
  lan_copied: false,
  ...overrides,
});

describe('backupTotals', () => {
  it('counts nothing without backups', () => {
    expect(backupTotals([])).toEqual({ completed: 0, uploaded: 0, totalSize: '0.0 GB', lastBackup: null });
  });

  it('counts completed ones, uploads of any status, and the size of all', () => {
    const totals = backupTotals([
      record({ status: 'failed', uploaded: true, size_mb: 512 }),
      record({ status: 'in_progress', size_mb: 0 }),
      record({ size_mb: 1024, uploaded: true }),
    ]);
    expect(totals).toMatchObject({ completed: 1, uploaded: 2, totalSize: '1.5 GB' });
  });

  it('has no last backup with only failed and running ones', () => {
    const totals = backupTotals([record({ status: 'failed', size_mb: 100 }), record({ status: 'in_progress' })]);
    expect(totals.lastBackup).toBeNull();
    expect(totals.completed).toBe(0);
    expect(totals.totalSize).toBe('0.1 GB');
  });

  it('takes the last backup by time, not by position', () => {
    const totals = backupTotals([
      record({ created_at: '2025-03-01T00:00:00Z' }),
      record({ created_at: '2025-03-05T00:00:00Z', status: 'failed' }),
      record({ created_at: '2025-03-03T00:00:00Z' }),
    ]);
    expect(totals.lastBackup).toBe('2025-03-03T00:00:00Z');
  });
});

describe('restoreBlocker and errorText', () => {
  it.each([
    [record({}), null, null],
    [record({ type: 'partial' }), 'A partial backup holds table definitions only and cannot be restored', null],
    [record({ status: 'failed', error: 'dump failed' }), 'Only completed backups can be restored', 'dump failed'],
    [record({ status: 'failed' }), 'Only completed backups can be restored', 'Unknown error'],
    [record({ status: 'in_progress' }), 'Only completed backups can be restored', null],
    [record({ error: 'left over' }), null, null],
  ])('%o', (backup, blocker, error) => {
    expect(restoreBlocker(backup)).toBe(blocker);
    expect(errorText(backup)).toBe(error);
  });
});
