import { Command, NoArgs } from './command';

/** The background service as the desktop sees it (`get_daemon_status`). */
export interface DaemonStatus {
  running: boolean;
  docker_connected: boolean;
  api_port: number;
  api_url: string | null;
  backup_schedule_enabled: boolean;
  backup_interval_hours: number;
  telemetry_interval_minutes: number;
  service_installed: boolean;
  service_enabled: boolean;
  service_pid: number | null;
  service_detail: string;
  /** "Linux (systemd)" or "macOS (launchd)". */
  platform: string;
}

/** The control commands answer the service manager's message. */
export interface DaemonCommands {
  get_daemon_status: Command<NoArgs, DaemonStatus>;
  install_daemon_service: Command<NoArgs, string>;
  uninstall_daemon_service: Command<NoArgs, string>;
  start_daemon: Command<NoArgs, string>;
  stop_daemon: Command<NoArgs, string>;
  restart_daemon: Command<NoArgs, string>;
}
