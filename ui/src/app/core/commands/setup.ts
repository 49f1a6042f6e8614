import { Command, NoArgs } from './command';

// Filled as the commands of this group are built.
export interface SetupCommands {
  setup_tls: Command<NoArgs, null>;
}
