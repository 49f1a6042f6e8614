import type { Icon } from '../../core/icons';
import { CorlenConfig } from '../../core/commands/config';
import { ConfigMismatch, EnvDetectionResult } from '../../core/commands/detection';
import { InstallProgress, InstallResult, PrerequisiteStatus } from '../../core/commands/prerequisites';
import { SetupStepCommand } from '../../core/commands/setup';

export type StepStatus = 'pending' | 'in_progress' | 'completed' | 'error';

export interface SetupStep {
  label: string;
  command: SetupStepCommand;
  status: StepStatus;
  /** Why it failed, or what a completed step warns of. */
  message: string | null;
}

/** The steps in the order they run. */
export const SETUP_STEPS: ReadonlyArray<{ label: string; command: SetupStepCommand }> = [
  { label: 'Check prerequisites', command: 'setup_check_prerequisites' },
  { label: 'Create MySQL databases', command: 'setup_create_databases' },
  { label: 'Configure RabbitMQ', command: 'setup_configure_rabbitmq' },
  { label: 'Generate configuration files', command: 'setup_generate_config' },
  { label: 'Pull Docker images', command: 'setup_pull_images' },
  { label: 'Start services', command: 'setup_start_services' },
  { label: 'Health check', command: 'setup_health_check' },
  { label: 'Configure backups', command: 'setup_configure_backups' },
  { label: 'Install daemon service', command: 'setup_install_daemon' },
  { label: 'Configure HTTPS (TLS)', command: 'setup_tls' },
];

/** An adopted deployment already has what the first seven steps make. */
export const ADOPTED_STEPS = 7;

export function initialSteps(): SetupStep[] {
  return SETUP_STEPS.map((step) => ({ ...step, status: 'pending', message: null }));
}

/** The steps with the first `count` marked completed. */
export function withCompleted(steps: SetupStep[], count: number): SetupStep[] {
  return steps.map((step, index) =>
    index < count ? { ...step, status: 'completed', message: null } : step,
  );
}

/** The indexes a run goes through: every step not completed, the failed one included. */
export function stepsToRun(steps: SetupStep[]): number[] {
  return steps.flatMap((step, index) => (step.status === 'completed' ? [] : [index]));
}

export function withStatus(
  steps: SetupStep[],
  index: number,
  status: StepStatus,
  message: string | null = null,
): SetupStep[] {
  return steps.map((step, i) => (i === index ? { ...step, status, message } : step));
}

/** The subtitle while nothing names the hospital: the Setup form has no field for its code. */
export const NO_HOSPITAL_CODE =
  'No hospital code set: it is needed for the cloud backups, alerts and inbox. Enter it on the Settings screen (General, Hospital Code).';

/**
 * The card's subtitle: the hospital code; "Loading..." until the configuration has loaded; where
 * none is configured, where to set it; nothing when the configuration could not be read (the
 * page says why instead).
 */
export function subtitleText(config: CorlenConfig | null, loadFailed: boolean): string {
  if (loadFailed) {
    return '';
  }
  if (config === null) {
    return 'Loading...';
  }
  return config.hospital_code || NO_HOSPITAL_CODE;
}

/** What the completed HTTPS step warned of: what it hands out that leads nowhere yet. */
export function httpsShortfall(steps: SetupStep[]): string | null {
  const https = steps.find((step) => step.command === 'setup_tls');
  return https?.status === 'completed' ? https.message : null;
}

/** What a step that succeeded warns of: the text it answered instead of null, if any. */
export function stepWarning(answer: string | null): string | null {
  return typeof answer === 'string' && answer.trim() !== '' ? answer : null;
}

export function progressPercent(steps: SetupStep[]): number {
  const done = steps.filter((step) => step.status === 'completed').length;
  return Math.round((done / steps.length) * 100);
}

export function installablePrereqs(prerequisites: PrerequisiteStatus[]): PrerequisiteStatus[] {
  return prerequisites.filter((entry) => !entry.installed && entry.installable);
}

export function installableNames(installable: PrerequisiteStatus[]): string {
  return installable.map((entry) => entry.name).join(' & ');
}

export function allPrerequisitesMet(prerequisites: PrerequisiteStatus[]): boolean {
  return prerequisites.length > 0 && prerequisites.every((entry) => entry.installed);
}

/**
 * What the list says beside a prerequisite's name: "Version {version}" when installed with a
 * version, nothing when installed without one, else why it cannot be used (its problem) or what
 * it requires.
 */
export function prerequisiteStateText(entry: PrerequisiteStatus): string {
  if (!entry.installed) {
    // There, but not usable from this account: the reason says how to mend it.
    return entry.problem ?? `Not installed (requires ${entry.required_version})`;
  }
  return entry.version ? `Version ${entry.version}` : '';
}

/** A successful installation's line after the name: "Installed (ok)" when no version was found. */
export function installedText(result: InstallResult): string {
  return `Installed (${result.version || 'ok'})`;
}

/** The error message of an installation, or null when every result succeeded. */
export function installFailure(results: InstallResult[]): string | null {
  const failed = results.filter((result) => !result.success).map((result) => result.software);
  return failed.length === 0 ? null : `Failed to install: ${failed.join(', ')}`;
}

export function progressIcon(stage: InstallProgress['stage']): Icon {
  if (stage === 'completed') {
    return 'check_circle' satisfies Icon;
  }
  return stage === 'failed' ? ('error' satisfies Icon) : ('downloading' satisfies Icon);
}

/** The stages that give no percentage: the bar runs without a value. */
export function progressIndeterminate(stage: InstallProgress['stage']): boolean {
  return stage === 'installing' || stage === 'verifying';
}

/** "MySQL user@host:port" of the saved banner. */
export function mysqlSummary(config: CorlenConfig): string {
  return `MySQL ${config.mysql_user}@${config.mysql_host}:${config.mysql_port}`;
}

/**
 * The form filled from what the Compose file's env files say, only where the detected value is
 * not empty: server IP and hospital code when empty, the MySQL user when empty or "root", the
 * MySQL password when empty.
 */
export function fillFromEnvironment(config: CorlenConfig, env: EnvDetectionResult): CorlenConfig {
  const filled = { ...config };
  const hospital = env.hospital_info;
  if (hospital?.server_ip && filled.server_ip === '') {
    filled.server_ip = hospital.server_ip;
  }
  if (hospital?.code && filled.hospital_code === '') {
    filled.hospital_code = hospital.code;
  }
  const database = env.database;
  if (database?.username && (filled.mysql_user === '' || filled.mysql_user === 'root')) {
    filled.mysql_user = database.username;
  }
  if (database?.password && filled.mysql_password === '') {
    filled.mysql_password = database.password;
  }
  return filled;
}

export type MismatchChoice = 'config' | 'detected';

export interface MismatchRow extends ConfigMismatch {
  choice: MismatchChoice;
}

/** The panel's rows: every mismatch but the hospital code's, starting on the detected side. */
export function mismatchRows(mismatches: ConfigMismatch[]): MismatchRow[] {
  return mismatches
    .filter((mismatch) => mismatch.field !== 'hospital_code')
    .map((mismatch) => ({ ...mismatch, choice: 'detected' }));
}

/**
 * `config` with each row's chosen side. The password rows carry only masks: "Use detected" takes
 * `detectedPassword` (the env file's password), "Keep" leaves the stored one.
 */
export function applyChoices(
  config: CorlenConfig,
  rows: MismatchRow[],
  detectedPassword: string | null,
): CorlenConfig {
  const applied = { ...config };
  for (const row of rows) {
    const value = row.choice === 'detected' ? row.detected_value : row.config_value;
    if (row.field === 'server_ip') {
      applied.server_ip = value;
    } else if (row.field === 'mysql_user') {
      applied.mysql_user = value;
    } else if (row.field === 'mysql_password' && row.choice === 'detected' && detectedPassword) {
      applied.mysql_password = detectedPassword;
    }
  }
  return applied;
}

/** True when applying `rows` needs the env file's password. */
export function needsDetectedPassword(rows: MismatchRow[]): boolean {
  return rows.some((row) => row.field === 'mysql_password' && row.choice === 'detected');
}

/** The red panel's sentence for a hospital code that differs from the existing installation's. */
export function hospitalMismatchText(mismatch: ConfigMismatch): string {
  return (
    `This computer is configured for hospital "${mismatch.config_value}", but the existing ` +
    `installation belongs to hospital "${mismatch.detected_value}". The two hospital codes must match.`
  );
}
