import { CommandArgs } from '../../core/commands';
import { IMAGE_REGISTRY } from '../../core/image-registry';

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
 * "{registry}/{repository}/" where the image has a repository folder, else "{registry}/".
 * Other images stay as they are.
 */
export function shortenImage(image: string): string {
  const prefix = `${IMAGE_REGISTRY}/`;
  if (!image.startsWith(prefix)) {
    return image;
  }
  const rest = image.slice(prefix.length);
  const folder = rest.indexOf('/');
  return folder > 0 ? rest.slice(folder + 1) : rest;
}
