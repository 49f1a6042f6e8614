import { Command, NoArgs } from './command';

export interface PrerequisiteStatus {
  name: string;
  installed: boolean;
  version: string | null;
  required_version: string | null;
  installable: boolean;
  /** Why a program that is there does not count for this account, and how to mend it. */
  problem: string | null;
}

export interface InstallResult {
  software: string;
  success: boolean;
  version: string | null;
  error: string | null;
}

export type InstallStage = 'installing' | 'verifying' | 'completed' | 'failed';

/** The payload of the `install-progress` event. */
export interface InstallProgress {
  software: string;
  stage: InstallStage;
  percent: number;
  message: string;
  bytes_downloaded: number | null;
  bytes_total: number | null;
}

export const INSTALL_PROGRESS_EVENT = 'install-progress';

export interface PrerequisiteCommands {
  check_prerequisites: Command<NoArgs, PrerequisiteStatus[]>;
  install_prerequisites: Command<{ software: string[] }, InstallResult[]>;
}
