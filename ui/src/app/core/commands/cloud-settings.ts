import { Command, NoArgs } from './command';

/** The hospital's master data in its cloud document. */
export interface HospitalInfo {
  name: string;
  short_name: string | null;
  city: string | null;
  email: string | null;
}

export interface PullSettingsResult {
  hospital_info: HospitalInfo;
}

export interface ConfigSyncStatus {
  /** UTC, RFC 3339 ending in "Z"; null: never synced. */
  last_synced: string | null;
  pending_count: number;
}

export interface CloudSettingsCommands {
  pull_settings: Command<NoArgs, PullSettingsResult>;
  sync_config_to_cloud: Command<NoArgs, null>;
  get_sync_status: Command<NoArgs, ConfigSyncStatus>;
}
