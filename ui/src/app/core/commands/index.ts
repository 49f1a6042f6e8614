import { AlertCommands } from './alerts';
import { BackupCommands } from './backups';
import { CloudSettingsCommands } from './cloud-settings';
import { ComposeCommands } from './compose';
import { ConfigCommands } from './config';
import { CredentialsCommands } from './credentials';
import { DaemonCommands } from './daemon';
import { DetectionCommands } from './detection';
import { EnvFileCommands } from './env-files';
import { InboxCommands } from './inbox';
import { LogCommands } from './logs';
import { PrerequisiteCommands } from './prerequisites';
import { SelfUpdateCommands } from './self-update';
import { ServiceUpdateCommands } from './service-updates';
import { ServiceCommands } from './services';
import { SetupCommands } from './setup';
import { ShellCommands } from './shell';
import { TlsCommands } from './tls';

/**
 * Every command of the window by name, with its camelCase arguments and its answer: a name, a key
 * or an answer field that the native side does not have fails the interface's build. One file per
 * group of commands.
 */
export interface CommandMap
  extends AlertCommands,
    BackupCommands,
    CloudSettingsCommands,
    ComposeCommands,
    ConfigCommands,
    CredentialsCommands,
    DaemonCommands,
    DetectionCommands,
    EnvFileCommands,
    InboxCommands,
    LogCommands,
    PrerequisiteCommands,
    SelfUpdateCommands,
    ServiceUpdateCommands,
    ServiceCommands,
    SetupCommands,
    ShellCommands,
    TlsCommands {}

export type CommandName = keyof CommandMap;
export type CommandArgs<K extends CommandName> = CommandMap[K]['args'];
export type CommandResult<K extends CommandName> = CommandMap[K]['result'];

/** The argument list of a call: optional when the command needs no key. */
export type CommandArgList<K extends CommandName> =
  {} extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

export type { Command, NoArgs } from './command';
