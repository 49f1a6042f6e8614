import { Command, NoArgs } from './command';

/** The ten set-up steps: no arguments, null on success, or a warning for a step that succeeded. */
export interface SetupCommands {
  setup_check_prerequisites: Command<NoArgs, null>;
  setup_create_databases: Command<NoArgs, string | null>;
  setup_configure_rabbitmq: Command<NoArgs, string | null>;
  setup_generate_config: Command<NoArgs, null>;
  setup_pull_images: Command<NoArgs, null>;
  setup_start_services: Command<NoArgs, null>;
  setup_health_check: Command<NoArgs, string | null>;
  setup_configure_backups: Command<NoArgs, string | null>;
  setup_install_daemon: Command<NoArgs, null>;
  setup_tls: Command<NoArgs, string | null>;
}

export type SetupStepCommand = keyof SetupCommands;
