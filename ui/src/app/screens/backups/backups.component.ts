import { ChangeDetectionStrategy, Component, OnInit, computed, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCardModule } from '@angular/material/card';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatTableModule } from '@angular/material/table';

import { CommandBridge } from '../../core/command-bridge.service';
import { BackupType } from '../../core/commands/backups';
import { LoadedList } from '../../core/loaded-list';
import { localTime } from '../../core/local-time';
import { errorText } from '../../core/native';
import { NotificationService } from '../../core/notification.service';
import { BackupRecord, BinlogStatus, backupTotals, errorText as recordError, restoreBlocker } from './backup-records';

export const RESTORE_QUESTION = 'Are you sure you want to restore this backup? This will replace current data.';

/** Starts backups, shows the history with its totals, restores, and ships binary logs to the LAN share. */
@Component({
  selector: 'app-backups',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatCardModule,
    MatIconModule,
    MatProgressSpinnerModule,
    MatTableModule,
  ],
  templateUrl: './backups.component.html',
  styleUrl: './backups.component.css',
})
export class BackupsComponent implements OnInit {
  private readonly bridge = inject(CommandBridge);
  readonly notification = inject(NotificationService);

  readonly columns = ['type', 'status', 'size', 'created', 'cloud', 'lan', 'error', 'actions'];
  readonly localTime = localTime;
  readonly restoreBlocker = restoreBlocker;
  readonly recordError = recordError;

  private readonly history = new LoadedList(() => this.bridge.invoke('get_backup_history'));
  readonly backups = this.history.items;
  readonly loading = this.history.loading;
  readonly historyError = this.history.error;
  readonly backupInProgress = signal(false);
  readonly currentBackupType = signal<BackupType>('full');
  readonly lastError = signal<string | null>(null);
  readonly binlogStatus = signal<BinlogStatus | null>(null);
  readonly lanBinlogShipping = signal(false);

  readonly totals = computed(() => backupTotals(this.backups()));
  readonly lastBackup = computed(() => {
    const last = this.totals().lastBackup;
    return last === null ? 'Never' : localTime(last, 'full');
  });

  ngOnInit(): void {
    void this.loadHistory();
    void this.loadBinlogStatus();
  }

  loadHistory(): Promise<void> {
    return this.history.load();
  }

  async loadBinlogStatus(): Promise<void> {
    try {
      this.binlogStatus.set(await this.bridge.invokeSilent('get_binlog_status'));
    } catch {
      this.binlogStatus.set(null);
    }
  }

  async startBackup(type: BackupType): Promise<void> {
    this.backupInProgress.set(true);
    this.currentBackupType.set(type);
    this.lastError.set(null);
    try {
      const result = await this.bridge.invoke('start_backup', { type });
      if (result.success) {
        this.notification.success(`Backup completed: ${result.size_mb} MB in ${result.duration_seconds}s`);
      }
    } catch (error) {
      this.lastError.set(errorText(error));
      this.notification.error('Backup failed');
    }
    this.backupInProgress.set(false);
    await this.loadHistory();
  }

  async restore(record: BackupRecord): Promise<void> {
    if (!window.confirm(RESTORE_QUESTION)) {
      return;
    }
    try {
      await this.bridge.invoke('restore_backup', { backupId: record.id });
      this.notification.success('Backup restored successfully');
    } catch {
      // The bridge has shown the failure.
    }
  }

  async shipToLan(): Promise<void> {
    this.lanBinlogShipping.set(true);
    try {
      const result = await this.bridge.invoke('ship_binlogs_lan');
      this.notification.success(`Shipped ${result.files_shipped} binlog files to LAN`);
      await this.loadBinlogStatus();
    } catch {
      // The bridge has shown the failure.
    }
    this.lanBinlogShipping.set(false);
  }
}
