import { BackupRecord } from '../../core/commands/backups';
import {
  NetworkStatus,
  SpeedTestResult,
  SystemInfo,
  TelemetrySnapshot,
} from '../../core/commands/services';

/** The colour of a stat card's icon tile. */
export type TileColour = 'blue' | 'purple' | 'green' | 'orange' | 'red' | 'muted';
/** The colour of a value of the network card; '' keeps the text colour. */
export type ValueColour = 'green' | 'orange' | 'red' | '';

const wholeFormat = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
const oneDecimalFormat = new Intl.NumberFormat('en-US', {
  minimumFractionDigits: 1,
  maximumFractionDigits: 1,
});

/** 1234.5 gives "1,235". */
export function whole(value: number): string {
  return wholeFormat.format(value);
}

/** 1234.56 gives "1,234.6"; 10 gives "10.0". */
export function oneDecimal(value: number): string {
  return oneDecimalFormat.format(value);
}

/** By the value examined: above `red` red, above `orange` orange, else `normal`. */
function bands(value: number, orange: number, red: number, normal: TileColour): TileColour {
  return value > red ? 'red' : value > orange ? 'orange' : normal;
}

export function cpuClass(telemetry: TelemetrySnapshot | null): TileColour {
  return bands(telemetry?.cpu_percent ?? 0, 50, 80, 'blue');
}

export function ramClass(telemetry: TelemetrySnapshot | null, info: SystemInfo | null): TileColour {
  if (!telemetry || !info) {
    return 'purple';
  }
  return bands((telemetry.ram_gb / info.total_ram_gb) * 100, 60, 85, 'purple');
}

export function diskClass(telemetry: TelemetrySnapshot | null): TileColour {
  return bands(telemetry?.disk_percent ?? 0, 70, 90, 'green');
}

export function networkStatClass(status: NetworkStatus | null): TileColour {
  if (!status) {
    return 'muted';
  }
  const slow = status.latency_ms !== null && status.latency_ms > 200;
  return !status.connected || slow ? 'orange' : 'green';
}

export function networkStatValue(status: NetworkStatus | null): string {
  if (!status) {
    return '—';
  }
  if (!status.connected) {
    return 'Offline';
  }
  return status.latency_ms === null ? 'Online' : `${whole(status.latency_ms)} ms`;
}

export function latencyClass(latency: number | null | undefined): ValueColour {
  if (!latency) {
    return '';
  }
  return latency >= 300 ? 'red' : latency >= 100 ? 'orange' : 'green';
}

/** A throughput: at or below `red` red, at or below `orange` orange, above green. */
function throughputClass(mbps: number | null, orange: number, red: number): ValueColour {
  if (!mbps) {
    return '';
  }
  return mbps <= red ? 'red' : mbps <= orange ? 'orange' : 'green';
}

export function downloadClass(mbps: number | null): ValueColour {
  return throughputClass(mbps, 10, 2);
}

export function uploadClass(mbps: number | null): ValueColour {
  return throughputClass(mbps, 5, 1);
}

/**
 * Milliseconds since 1970 of an RFC 3339 time; NaN when it is not one. Fractions beyond the
 * millisecond are dropped first: the answers carry up to nine digits, and not every engine reads
 * more than three.
 */
export function parseTime(text: string): number {
  return Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
}

/** How long ago `time` was at `now` (milliseconds since 1970): "Just now", "5m ago", ... */
export function timeAgo(time: number, now: number): string {
  const seconds = Math.floor((now - time) / 1000);
  if (seconds < 60) {
    return 'Just now';
  }
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) {
    return `${minutes}m ago`;
  }
  const hours = Math.floor(minutes / 60);
  if (hours < 24) {
    return `${hours}h ago`;
  }
  return `${Math.floor(hours / 24)}d ago`;
}

/** `timeAgo` of the newest completed backup of `history`, or null when none completed. */
export function lastBackupAge(history: readonly BackupRecord[], now: number): string | null {
  const times = history
    .filter((record) => record.status === 'completed')
    .map((record) => parseTime(record.created_at))
    .filter((time) => !Number.isNaN(time));
  return times.length === 0 ? null : timeAgo(Math.max(...times), now);
}

/** The network state a speed test gives. */
export function statusOfSpeedTest(result: SpeedTestResult): NetworkStatus {
  return {
    connected: result.connected,
    latency_ms: result.latency_ms,
    gcp_reachable: result.gcp_reachable,
    gcp_latency_ms: result.gcp_latency_ms,
    checked_at: result.tested_at,
  };
}
