export type { LogFileContent, LogFileInfo, LogSource } from '../../core/commands/logs';

const KIB = 1024;
const MIB = 1024 * 1024;

export function formatSize(bytes: number): string {
  if (bytes >= MIB) {
    return `${(bytes / MIB).toFixed(1)} MB`;
  }
  if (bytes >= KIB) {
    return `${(bytes / KIB).toFixed(1)} KB`;
  }
  return `${bytes} B`;
}
