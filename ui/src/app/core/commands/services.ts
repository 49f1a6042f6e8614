import { Command, NoArgs } from './command';

/** Fixed facts of the host. */
export interface SystemInfo {
  os: string;
  arch: string;
  hostname: string;
  cpu_cores: number;
  total_ram_gb: number;
  disk_free_gb: number;
}

export type ServiceStatus = 'running' | 'stopped' | 'starting' | 'error';
export type HealthStatus = 'healthy' | 'unhealthy' | 'starting';

/** One service of the deployment as listed. */
export interface ServiceInfo {
  /** The known service's display name (Docker), or the native service name. */
  name: string;
  /** The container (Docker); "PID:{pid}" or empty in native mode. */
  container_name: string;
  image: string;
  status: ServiceStatus;
  health: HealthStatus | null;
  ports: string[];
  uptime: string | null;
  health_response_ms: number | null;
}

/** Where the product's images come from, as the program pulls them. */
export interface ImageRegistry {
  /** Registry host and project path (TAVO_CORLEN_IMAGE_REGISTRY when set). */
  registry: string;
  /** The same project in the provider's container registry; null when the registry names none. */
  container_registry: string | null;
}

export interface ServiceSnapshot {
  status: string;
  health_ms: number | null;
}

/** The host's load at one moment and the state of each service by name. */
export interface TelemetrySnapshot {
  timestamp: string;
  cpu_percent: number;
  ram_gb: number;
  disk_percent: number;
  services: Record<string, ServiceSnapshot>;
}

export interface NetworkStatus {
  connected: boolean;
  latency_ms: number | null;
  gcp_reachable: boolean;
  gcp_latency_ms: number | null;
  checked_at: string;
}

export interface SpeedTestResult {
  connected: boolean;
  latency_ms: number | null;
  gcp_reachable: boolean;
  gcp_latency_ms: number | null;
  download_mbps: number | null;
  upload_mbps: number | null;
  download_bytes: number;
  upload_bytes: number;
  duration_ms: number;
  tested_at: string;
}

export interface ServiceCommands {
  get_system_info: Command<NoArgs, SystemInfo>;
  get_services: Command<NoArgs, ServiceInfo[]>;
  /** `name`: what `serviceControlName` gives for a listed service. */
  start_service: Command<{ name: string }, null>;
  stop_service: Command<{ name: string }, null>;
  restart_service: Command<{ name: string }, null>;
  get_image_registry: Command<NoArgs, ImageRegistry>;
  get_telemetry_snapshot: Command<NoArgs, TelemetrySnapshot>;
  check_network: Command<NoArgs, NetworkStatus>;
  run_speed_test: Command<NoArgs, SpeedTestResult>;
}
