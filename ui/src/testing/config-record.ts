import { CorlenConfig } from '../app/core/commands/config';

/** A configuration record for the specs, with `changes`. */
export const configRecord = (changes: Partial<CorlenConfig> = {}): CorlenConfig => ({
  hospital_code: 'H1',
  server_ip: '',
  docker_compose_path: '/d.yml',
  gcs_credentials_path: null,
  backup_enabled: true,
  telemetry_enabled: true,
  mysql_host: '127.0.0.1',
  mysql_port: 3306,
  mysql_user: 'root',
  mysql_password: '',
  auto_update_enabled: true,
  release_channel: 'stable',
  deployment_mode: 'docker',
  jars_dir: null,
  jres_dir: null,
  native_logs_dir: null,
  tavo_data_path: null,
  daemon: null,
  lan: { enabled: false, path: '', binlog_enabled: false },
  ...changes,
});
