import { Command, NoArgs } from './command';

/** The stored configuration; the fields the screens read so far. */
export interface CorlenConfig {
  hospital_code: string;
  server_ip: string;
  docker_compose_path: string;
  mysql_password: string;
}

export interface ConfigCommands {
  get_config: Command<NoArgs, CorlenConfig>;
}
