import { Command, NoArgs } from './command';
import { DownloadResult } from './self-update';

/** One service image against its release manifest (`check_service_updates`). */
export interface ServiceUpdateInfo {
  service: string;
  current_version: string;
  latest_version: string;
  update_available: boolean;
  release_date: string;
  changelog: string;
  size_mb: number | null;
  /** The image tag of `latest_version`: what an update asks for. */
  latest_tag: string;
  /** Why the image update cannot take this service; null when it can. */
  image_update_refusal: string | null;
}

export interface ServiceVersionInfo {
  version: string;
  release_date: string;
  jar: string;
  sha256: string;
  size_mb: number | null;
  docker_tag: string;
  min_java: string;
  changelog: string;
}

export interface ServiceManifest {
  service: string;
  latest_version: string;
  versions: ServiceVersionInfo[];
}

export interface JarPullResult {
  service: string;
  success: boolean;
  local_path: string;
  short_sha: string;
  size_mb: number | null;
  message: string;
}

export interface PullAllResult {
  results: JarPullResult[];
  total_size_mb: number | null;
}

export interface JarUpdateCheck {
  service: string;
  current_sha: string;
  latest_sha: string;
  latest_built_at: string;
  update_available: boolean;
}

/** An image update or rollback; `success` false with `rolled_back` when the service did not come up. */
export interface DockerUpdateResult {
  service: string;
  previous_image: string;
  new_image: string;
  success: boolean;
  rolled_back: boolean;
  message: string;
  duration_seconds: number;
}

/** One entry of the image update history. */
export interface UpdateRecord {
  service: string;
  previous_image: string;
  new_image: string;
  success: boolean;
  rolled_back: boolean;
  /** RFC 3339, UTC. */
  timestamp: string;
  duration_seconds: number;
  message: string;
}

export interface ServiceUpdateCommands {
  check_service_updates: Command<NoArgs, ServiceUpdateInfo[]>;
  download_service_jar: Command<{ serviceName: string; version: string }, DownloadResult>;
  list_service_versions: Command<{ serviceName: string }, ServiceManifest>;
  pull_jars: Command<{ services: string[] }, PullAllResult>;
  pull_single_jar: Command<{ serviceName: string }, JarPullResult>;
  check_jar_updates: Command<{ services: string[] }, JarUpdateCheck[]>;
  update_docker_service: Command<{ serviceName: string; newTag: string }, DockerUpdateResult>;
  rollback_docker_service: Command<{ serviceName: string }, DockerUpdateResult>;
  get_update_history: Command<NoArgs, UpdateRecord[]>;
}
