import { Command, NoArgs } from './command';

/** This program's version against its release channel (`check_corlen_update`). */
export interface CorlenUpdateInfo {
  update_available: boolean;
  current_version: string;
  latest_version: string;
  release_date: string;
  release_notes: string;
  /** The installer's size; null without an update or without an installer for this system. */
  download_size_mb: number | null;
}

/** A downloaded file (`DownloadResult`); a failed download rejects instead. */
export interface DownloadResult {
  success: boolean;
  file_path: string;
  size_mb: number | null;
}

export interface SelfUpdateCommands {
  check_corlen_update: Command<NoArgs, CorlenUpdateInfo>;
  download_corlen_update: Command<NoArgs, DownloadResult>;
  /** Answers what was done. */
  download_and_install_corlen_update: Command<NoArgs, string>;
}
