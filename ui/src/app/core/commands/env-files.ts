import { Command, NoArgs } from './command';
import { RefusedTemplate } from './compose';

export interface EnvDownloadResult {
  files_downloaded: string[];
  files_skipped: string[];
  files_refused: RefusedTemplate[];
  env_dir: string;
}

/** One env file of the deployment, whole. */
export interface EnvFileEntry {
  name: string;
  content: string;
}

export interface EnvUploadResult {
  success: boolean;
  files_uploaded: string[];
}

export interface EnvFileCommands {
  download_env_templates: Command<NoArgs, EnvDownloadResult>;
  get_env_files: Command<NoArgs, EnvFileEntry[]>;
  save_env_file: Command<{ name: string; content: string }, string>;
  upload_env_files_to_cloud: Command<NoArgs, EnvUploadResult>;
}
