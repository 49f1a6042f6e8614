import { HospitalMessage, MessageAttachment } from '../../core/commands/inbox';

export type { HospitalMessage, MessageAttachment } from '../../core/commands/inbox';

export interface TypeLook {
  icon: string;
  chip: string;
}

const TYPES: Readonly<Record<string, TypeLook>> = {
  sa_key: { icon: 'key', chip: 'SA Key' },
  config_update: { icon: 'settings', chip: 'Config' },
  alert: { icon: 'warning', chip: 'Alert' },
  file: { icon: 'folder', chip: 'File' },
};
const OTHER_TYPE: TypeLook = { icon: 'info', chip: 'Info' };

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
