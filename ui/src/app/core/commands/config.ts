import { Command, NoArgs } from './command';

export interface BackupSchedule {
  enabled: boolean;
  interval_hours: number;
  backup_type: string;
  /** Local "HH:MM" of a daily run; null: the schedule runs by interval. */
  backup_time: string | null;
}

export interface DaemonConfig {
  port: number;
  api_key: string;
  backup_schedule: BackupSchedule;
  telemetry_interval_minutes: number;
}

export interface LanConfig {
  enabled: boolean;
  path: string;
  binlog_enabled: boolean;
}

export type DeploymentMode = 'docker' | 'native';

/** The configuration record of corlen.toml, every key in its fixed order. */
export interface CorlenConfig {
  hospital_code: string;
  server_ip: string;
  docker_compose_path: string;
  gcs_credentials_path: string | null;
  backup_enabled: boolean;
  telemetry_enabled: boolean;
  mysql_host: string;
  mysql_port: number;
  mysql_user: string;
  mysql_password: string;
  auto_update_enabled: boolean;
  release_channel: string;
  deployment_mode: DeploymentMode;
  jars_dir: string | null;
  jres_dir: string | null;
  native_logs_dir: string | null;
  tavo_data_path: string | null;
  /** null: the file has no daemon table and the daemon runs with the defaults. */
  daemon: DaemonConfig | null;
  lan: LanConfig;
}

export interface ConfigCommands {
  get_config: Command<NoArgs, CorlenConfig>;
  /**
   * `base` is the record as the page loaded it: only the values that differ from it are saved,
   * so a change stored meanwhile by the daemon or the command line stays. Without it the record
   * replaces the stored one whole. Answers null, or on a new machine the line saying how the
   * configuration folder was prepared with administrator rights before the save.
   */
  save_config: Command<{ config: CorlenConfig; base?: CorlenConfig | null }, string | null>;
  get_deployment_mode: Command<NoArgs, 'Docker' | 'Native'>;
}
