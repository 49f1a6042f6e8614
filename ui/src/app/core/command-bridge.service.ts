import { Injectable, inject } from '@angular/core';

import { CommandArgList, CommandName, CommandResult } from './commands';
import { errorText, nativeInterface } from './native';
import { NotificationService, Severity } from './notification.service';

/** Every command call of the screens goes through here. */
@Injectable({ providedIn: 'root' })
export class CommandBridge {
  private readonly notification = inject(NotificationService);

  /** Calls `command`; a failure is shown, logged and passed on as the error text. */
  async invoke<K extends CommandName>(
    command: K,
    ...[args]: CommandArgList<K>
  ): Promise<CommandResult<K>> {
    try {
      return (await nativeInterface().invoke(command, args ?? {})) as CommandResult<K>;
    } catch (error) {
      const text = errorText(error);
      this.handleError(text, command);
      throw text;
    }
  }

  /** Calls `command`; its answer or failure goes straight to the caller, nothing is shown. */
  async invokeSilent<K extends CommandName>(
    command: K,
    ...[args]: CommandArgList<K>
  ): Promise<CommandResult<K>> {
    try {
      return (await nativeInterface().invoke(command, args ?? {})) as CommandResult<K>;
    } catch (error) {
      throw errorText(error);
    }
  }

  handleError(text: string, command: string): void {
    const severity = this.parseSeverity(text);
    this.notification.show({
      message: text,
      severity,
      action: this.getSuggestedAction(text) ?? 'Dismiss',
      duration: severity === 'critical' ? 0 : 5000,
    });
    void this.logError(command, text).catch(() => undefined);
  }

  parseSeverity(text: string): Exclude<Severity, 'success'> {
    if (text.includes('not running') || text.includes('Disk space')) {
      return 'critical';
    }
    if (text.includes('not found') || text.includes('expired')) {
      return 'warning';
    }
    return 'error';
  }

  /** Names the remedy only: pressing the action closes the message. */
  getSuggestedAction(text: string): string | undefined {
    if (text.includes('Docker')) {
      return 'Start Docker';
    }
    if (text.includes('credentials')) {
      return 'Check Settings';
    }
    return undefined;
  }

  async logError(command: string, message: string): Promise<void> {
    try {
      await nativeInterface().invoke('log_error', { command, message, timestamp: Date.now() });
    } catch {
      console.error('Failed to log error:', message);
    }
  }
}
