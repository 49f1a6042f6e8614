import { Command, NoArgs } from './command';

export interface ContainerInfo {
  name: string;
  image: string;
  status: string;
}

export interface DatabaseInfo {
  name: string;
  size_mb: number;
}

export interface DetectionResult {
  found: boolean;
  containers: ContainerInfo[];
  compose_path: string | null;
  databases: DatabaseInfo[];
}

export interface EnvHospitalInfo {
  code: string;
  name: string;
  server_ip: string;
  address: string;
  logo_url: string;
  registration_number: string;
}

export interface DatabaseCredentials {
  username: string;
  password: string;
  host: string;
  port: number;
  pool_size: number;
}

export interface RabbitMQCredentials {
  host: string;
  port: number;
  username: string;
  password: string;
}

export interface EnvDetectionResult {
  env_dir: string | null;
  hospital_info: EnvHospitalInfo | null;
  database: DatabaseCredentials | null;
  rabbitmq: RabbitMQCredentials | null;
  network_mode: 'host' | 'bridge' | 'unknown';
  platform: string;
  env_files_found: string[];
}

export type MismatchField = 'hospital_code' | 'server_ip' | 'mysql_user' | 'mysql_password';

export interface ConfigMismatch {
  field: MismatchField;
  config_value: string;
  detected_value: string;
}

export interface ApplyResult {
  applied: string[];
  mismatches: ConfigMismatch[];
}

export interface DetectionCommands {
  detect_existing_setup: Command<NoArgs, DetectionResult>;
  detect_environment: Command<{ composePath?: string }, EnvDetectionResult>;
  apply_detected_environment: Command<{ composePath?: string }, ApplyResult>;
}
