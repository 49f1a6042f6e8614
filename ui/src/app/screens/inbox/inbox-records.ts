import { HospitalMessage, MessageAttachment } from '../../core/commands/inbox';
import type { Icon } from '../../core/icons';

export type { HospitalMessage, MessageAttachment } from '../../core/commands/inbox';

export interface TypeLook {
  icon: Icon;
  chip: string;
}

const TYPES: Readonly<Record<string, TypeLook>> = {
  sa_key: { icon: 'key' satisfies Icon, chip: 'SA Key' },
  config_update: { icon: 'settings' satisfies Icon, chip: 'Config' },
  alert: { icon: 'warning' satisfies Icon, chip: 'Alert' },
  file: { icon: 'folder' satisfies Icon, chip: 'File' },
};
const OTHER_TYPE: TypeLook = { icon: 'info' satisfies Icon, chip: 'Info' };

export function typeLook(type: string): TypeLook {
  return Object.hasOwn(TYPES, type) ? TYPES[type] : OTHER_TYPE;
}

/** The label after the chip; none for a normal priority. */
export function priorityLabel(priority: string): string | null {
  return priority === 'critical' || priority === 'high' || priority === 'low' ? priority : null;
}

const KIB = 1024;
const MIB = 1024 * 1024;

export function formatFileSize(bytes: number): string {
  if (bytes < KIB) {
    return `${bytes} B`;
  }
  if (bytes < MIB) {
    return `${(bytes / KIB).toFixed(1)} KB`;
  }
  return `${(bytes / MIB).toFixed(1)} MB`;
}

/** The size line of an attachment; none when the size is unknown or 0. */
export function sizeLine(attachment: MessageAttachment): string | null {
  return attachment.file_size ? formatFileSize(attachment.file_size) : null;
}

export function isConfigFile(name: string): boolean {
  return name.endsWith('.json') || name.endsWith('.sql');
}

export function isCertFile(name: string): boolean {
  return ['.pem', '.crt', '.cer', '.key'].some((extension) => name.endsWith(extension));
}

/** What a downloaded attachment can become, by its button. */
export interface FileAction {
  command: 'apply_config_file' | 'install_certificate';
  label: string;
  icon: Icon;
}

const APPLY_CONFIG: FileAction = {
  command: 'apply_config_file',
  label: 'Apply Config',
  icon: 'settings_applications' satisfies Icon,
};
const INSTALL_CERT: FileAction = { command: 'install_certificate', label: 'Install Cert', icon: 'verified_user' satisfies Icon };

export function fileAction(name: string): FileAction | null {
  if (isConfigFile(name)) {
    return APPLY_CONFIG;
  }
  return isCertFile(name) ? INSTALL_CERT : null;
}

/** Names one attachment of one message for the screen's maps: "m1_0". */
export function attachmentKey(message: HospitalMessage, index: number): string {
  return `${message.id}_${index}`;
}

export interface InboxCounts {
  total: number;
  unread: number;
  /** "high" and "critical", read or not. */
  highPriority: number;
}

export function inboxCounts(messages: readonly HospitalMessage[]): InboxCounts {
  return {
    total: messages.length,
    unread: messages.filter((message) => !message.read).length,
    highPriority: messages.filter((message) => message.priority === 'high' || message.priority === 'critical')
      .length,
  };
}
