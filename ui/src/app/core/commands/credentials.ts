import { Command, NoArgs } from './command';

/** The cloud service-account key file at its one place. */
export interface CredentialsStatus {
  exists: boolean;
  path: string;
}

export interface CredentialsCommands {
  check_credentials_file: Command<NoArgs, CredentialsStatus>;
  import_credentials_file: Command<{ sourcePath: string }, null>;
  save_credentials_content: Command<{ content: string }, null>;
}
