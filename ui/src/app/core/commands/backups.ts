import { Command, NoArgs } from './command';

export type BackupType = 'full' | 'partial';
export type BackupStatus = 'completed' | 'failed' | 'in_progress';

/** One backup of the history; `error` is there only for a run that failed. */
export interface BackupRecord {
  id: string;
  type: BackupType;
  status: BackupStatus;
  size_mb: number;
  created_at: string;
  uploaded: boolean;
  lan_copied: boolean;
  error?: string;
}

export interface BackupResult {
  success: boolean;
  backup_id: string;
  size_mb: number;
  duration_seconds: number;
}

export interface BinlogShipResult {
  files_shipped: number;
  bytes_shipped: number;
  duration_seconds: number;
  errors: string[];
}

export interface BinlogStatus {
  lan_enabled: boolean;
  lan_last_shipped_file: string | null;
  lan_last_shipped_at: string | null;
  lan_total_shipped: number;
  lan_last_error: string | null;
  current_master_file: string | null;
  current_master_position: number | null;
  files_pending: number;
}

export interface BackupCommands {
  start_backup: Command<{ type: BackupType }, BackupResult>;
  get_backup_history: Command<NoArgs, BackupRecord[]>;
  restore_backup: Command<{ backupId: string }, null>;
  validate_lan_path: Command<{ path: string }, null>;
  ship_binlogs_lan: Command<NoArgs, BinlogShipResult>;
  get_binlog_status: Command<NoArgs, BinlogStatus>;
}
