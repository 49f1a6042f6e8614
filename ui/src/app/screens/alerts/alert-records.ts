import { Alert } from '../../core/commands/alerts';
import type { Icon } from '../../core/icons';
import { timeOf } from '../../core/local-time';

export type { Alert } from '../../core/commands/alerts';

export interface SeverityLook {
  /** Lower first; a severity the screen does not know sorts after the known ones. */
  rank: number;
  icon: Icon;
  /** The style class of its colour; empty for no colour. */
  colour: string;
}

const SEVERITIES: Readonly<Record<string, SeverityLook>> = {
  critical: { rank: 0, icon: 'error' satisfies Icon, colour: 'red' },
  warning: { rank: 1, icon: 'warning' satisfies Icon, colour: 'orange' },
  info: { rank: 2, icon: 'info' satisfies Icon, colour: 'blue' },
};
const UNKNOWN: SeverityLook = { rank: 3, icon: 'help' satisfies Icon, colour: '' };

export function severityLook(severity: string): SeverityLook {
  return Object.hasOwn(SEVERITIES, severity) ? SEVERITIES[severity] : UNKNOWN;
}

/** Most severe first, newest first within a severity; a total order, equal alerts keep theirs. */
export function sortAlerts(alerts: readonly Alert[]): Alert[] {
  return [...alerts].sort(
    (a, b) =>
      severityLook(a.severity).rank - severityLook(b.severity).rank ||
      timeOf(b.created_at) - timeOf(a.created_at) ||
      0,
  );
}

export interface AlertCounts {
  critical: number;
  warning: number;
  info: number;
  /** Of every severity, unknown ones included. */
  unacknowledged: number;
}

export function alertCounts(alerts: readonly Alert[]): AlertCounts {
  const open = alerts.filter((alert) => !alert.acknowledged);
  const of = (severity: string) => open.filter((alert) => alert.severity === severity).length;
  return {
    critical: of('critical'),
    warning: of('warning'),
    info: of('info'),
    unacknowledged: open.length,
  };
}
