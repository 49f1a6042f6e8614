import { Command, NoArgs } from './command';

/** A log directory the viewer knows. */
export interface LogSource {
  name: string;
  path: string;
  source_type: string;
}

export interface LogFileInfo {
  name: string;
  path: string;
  size_bytes: number;
  modified_at: string;
}

export interface LogFileContent {
  path: string;
  content: string;
  total_lines: number;
  offset: number;
  lines_returned: number;
}

export interface LogCommands {
  get_log_sources: Command<NoArgs, LogSource[]>;
  list_log_files: Command<{ path?: string | null }, LogFileInfo[]>;
  read_log_file: Command<
    { path: string; tail?: number | null; offset?: number | null; limit?: number | null },
    LogFileContent
  >;
  get_container_logs: Command<
    { containerName: string; tail?: number | null; since?: number | null; until?: number | null },
    string
  >;
  read_daemon_log: Command<{ lines?: number | null }, string>;
  log_error: Command<{ command: string; message: string; timestamp?: number | null }, null>;
}
