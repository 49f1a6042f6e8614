import { Command, NoArgs } from './command';

export type BackupType = 'full' | 'partial';
export type BackupStatus = 'completed' | 'failed' | 'in_progress';

/** One backup that ended well. */
export interface BackupResult {
  success: boolean;
  backup_id: string;
  size_mb: number;
  duration_seconds: number;
}

/** One backup of the history. */
export interface BackupRecord {
  id: string;
  type: BackupType;
  status: BackupStatus;
  size_mb: number;
  created_at: string;
  uploaded: boolean;
  lan_copied: boolean;
  /** Only on a failed backup. */
  error?: string;
}

export interface BackupCommands {
  start_backup: Command<{ type: BackupType }, BackupResult>;
  get_backup_history: Command<NoArgs, BackupRecord[]>;
  validate_lan_path: Command<{ path: string }, null>;
}
