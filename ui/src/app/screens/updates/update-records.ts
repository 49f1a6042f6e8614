import { CorlenUpdateInfo } from '../../core/commands/self-update';
import { ServiceUpdateInfo } from '../../core/commands/service-updates';

export type { CorlenUpdateInfo, DownloadResult } from '../../core/commands/self-update';
export type {
  DockerUpdateResult,
  ServiceUpdateInfo,
  UpdateRecord,
} from '../../core/commands/service-updates';

/** An image without its registry and path: the text after the last "/", or all of it. */
export function shortImage(image: string): string {
  const last = image.slice(image.lastIndexOf('/') + 1);
  return last === '' ? image : last;
}

/** The updates a check found: the program's own, when it has one, and each service's. */
export function countUpdates(info: CorlenUpdateInfo | null, services: ServiceUpdateInfo[]): number {
  return (info?.update_available ? 1 : 0) + services.filter((entry) => entry.update_available).length;
}

/** Megabytes with one decimal; a size the native side could not give (null) as 0. */
export function megabytes(size: number | null): string {
  return (size ?? 0).toFixed(1);
}
