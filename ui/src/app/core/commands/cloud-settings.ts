import { Command, NoArgs } from './command';

export interface CloudSettingsCommands {
  sync_config_to_cloud: Command<NoArgs, null>;
}
