import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, OnInit, computed, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCardModule } from '@angular/material/card';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatTableModule } from '@angular/material/table';

import { CommandBridge } from '../../core/command-bridge.service';
import { ShellAuditEntry, ShellResult } from '../../core/commands/shell';
import { errorText } from '../../core/native';

export const QUICK_COMMANDS = [
  'docker ps',
  'docker stats --no-stream',
  'df -h',
  'free -m',
  'uptime',
  'top -bn1',
] as const;

/** Runs allowed diagnostic commands on the host and shows what earlier runs did. */
@Component({
  selector: 'app-remote-shell',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    DatePipe,
    MatButtonModule,
    MatCardModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressSpinnerModule,
    MatTableModule,
  ],
  templateUrl: './remote-shell.component.html',
  styleUrl: './remote-shell.component.css',
})
export class RemoteShellComponent implements OnInit {
  private readonly bridge = inject(CommandBridge);

  readonly quickCommands = QUICK_COMMANDS;
  readonly columns = ['timestamp', 'command', 'exit_code', 'duration_ms'];

  readonly command = signal('');
  readonly result = signal<ShellResult | null>(null);
  readonly error = signal<string | null>(null);
  readonly allowed = signal<string[]>([]);
  readonly audit = signal<ShellAuditEntry[]>([]);
  readonly running = signal(false);
  readonly loadingAudit = signal(false);

  readonly canRun = computed(() => !this.running() && this.command().trim() !== '');

  ngOnInit(): void {
    void this.loadAllowed();
    void this.loadAudit();
  }

  async loadAllowed(): Promise<void> {
    try {
      this.allowed.set(await this.bridge.invokeSilent('get_allowed_shell_commands'));
    } catch {
      // The list stays as it was.
    }
  }

  async loadAudit(): Promise<void> {
    this.loadingAudit.set(true);
    try {
      this.audit.set(await this.bridge.invokeSilent('get_shell_audit_log'));
    } catch {
      // The entries stay as they were.
    }
    this.loadingAudit.set(false);
  }

  async execute(): Promise<void> {
    const command = this.command().trim();
    if (command === '' || this.running()) {
      return;
    }
    this.running.set(true);
    this.error.set(null);
    this.result.set(null);
    try {
      this.result.set(await this.bridge.invokeSilent('execute_shell_command', { command }));
    } catch (failure) {
      this.error.set(errorText(failure));
      this.running.set(false);
      return;
    }
    this.running.set(false);
    await this.loadAudit();
  }

  runQuick(command: string): void {
    this.command.set(command);
    void this.execute();
  }

  /** Puts `text` into the input; nothing runs. */
  pick(text: string): void {
    this.command.set(text);
  }
}
