import { CommandArgs } from '../../core/commands';
import { ImageRegistry } from '../../core/commands/services';

export type LogPeriod = 'tail' | '1h' | '6h' | '24h' | '3d' | '7d';

/** The viewer's periods in the order of its drop-down, with the seconds each reaches back. */
export const LOG_PERIODS: readonly { value: LogPeriod; label: string; seconds: number }[] = [
  { value: 'tail', label: 'Last 200 lines', seconds: 0 },
  { value: '1h', label: 'Last 1 hour', seconds: 3600 },
  { value: '6h', label: 'Last 6 hours', seconds: 21600 },
  { value: '24h', label: 'Last 24 hours', seconds: 86400 },
  { value: '3d', label: 'Last 3 days', seconds: 259200 },
  { value: '7d', label: 'Last 7 days', seconds: 604800 },
];

export const LOG_TAIL_LINES = 200;

/** The log request of the viewer at `now` (milliseconds since 1970). */
export function buildLogArgs(
  containerName: string,
  period: LogPeriod,
  now: number,
): CommandArgs<'get_container_logs'> {
  const found = LOG_PERIODS.find((row) => row.value === period);
  if (period === 'tail' || !found) {
    return { containerName, tail: LOG_TAIL_LINES };
  }
  // 0: every line of the period.
  return { containerName, tail: 0, since: Math.floor(now / 1000) - found.seconds };
}

/**
 * `image` without the registry path of the product's own images, removed once from the start:
 * "{registry}/{repository}/" where the image has a repository folder, else "{registry}/"; or the
 * project's path in the container registry, "{container_registry}/". Other images, and every
 * image while the registry is not known, stay as they are.
 */
export function shortenImage(image: string, registry: ImageRegistry | null): string {
  if (registry === null) {
    return image;
  }
  const own = `${registry.registry}/`;
  if (image.startsWith(own)) {
    const rest = image.slice(own.length);
    const folder = rest.indexOf('/');
    return folder > 0 ? rest.slice(folder + 1) : rest;
  }
  const container = registry.container_registry === null ? null : `${registry.container_registry}/`;
  return container !== null && image.startsWith(container) ? image.slice(container.length) : image;
}
