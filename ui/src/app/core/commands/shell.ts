import { Command, NoArgs } from './command';

/** One run of a diagnostic command. */
export interface ShellResult {
  command: string;
  stdout: string;
  stderr: string;
  /** -1 when a signal or the time limit ended it. */
  exit_code: number;
  duration_ms: number;
}

/** One recorded run of the audit log. */
export interface ShellAuditEntry {
  command: string;
  exit_code: number;
  duration_ms: number;
  /** RFC 3339, UTC. */
  timestamp: string;
  success: boolean;
}

export interface ShellCommands {
  execute_shell_command: Command<{ command: string }, ShellResult>;
  get_shell_audit_log: Command<NoArgs, ShellAuditEntry[]>;
  get_allowed_shell_commands: Command<NoArgs, string[]>;
}
