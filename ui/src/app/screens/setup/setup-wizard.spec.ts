import { describe, expect, it } from 'vitest';

import { configRecord } from '../../../testing/config-record';
import { CorlenConfig } from '../../core/commands/config';
import { EnvDetectionResult } from '../../core/commands/detection';
import { InstallResult, PrerequisiteStatus } from '../../core/commands/prerequisites';
import {
  ADOPTED_STEPS,
  SETUP_STEPS,
  allPrerequisitesMet,
  applyChoices,
  NO_HOSPITAL_CODE,
  fillFromEnvironment,
  httpsShortfall,
  initialSteps,
  installFailure,
  installableNames,
  installablePrereqs,
  installedText,
  mismatchRows,
  needsDetectedPassword,
  prerequisiteStateText,
  progressIcon,
  progressIndeterminate,
  progressPercent,
  stepWarning,
  stepsToRun,
  subtitleText,
  withCompleted,
  withStatus,
} from './setup-wizard';

const record = (changes: Partial<CorlenConfig> = {}): CorlenConfig => configRecord({ hospital_code: '', ...changes });

const env = (hospital: { code: string; server_ip: string } | null, database: { username: string; password: string } | null): EnvDetectionResult => ({
  env_dir: '/d/env',
  hospital_info: hospital && { name: '', address: '', logo_url: '', registration_number: '', ...hospital },
  database: database && { host: 'localhost', port: 3306, pool_size: 5, ...database },
  rabbitmq: null,
  network_mode: 'host',
  platform: 'linux',
  env_files_found: ['general.env'],
});

const prereq = (name: string, installed: boolean, installable: boolean): PrerequisiteStatus => ({
  name,
  installed,
  version: installed ? '1.0' : null,
  required_version: '1.0',
  installable,
  problem: null,
});

describe('the steps', () => {
  it('run in their fixed order and start pending', () => {
    expect(SETUP_STEPS.map((step) => step.command)).toEqual([
      'setup_check_prerequisites',
      'setup_create_databases',
      'setup_configure_rabbitmq',
      'setup_generate_config',
      'setup_pull_images',
      'setup_start_services',
      'setup_health_check',
      'setup_configure_backups',
      'setup_install_daemon',
      'setup_tls',
    ]);
    expect(initialSteps().every((step) => step.status === 'pending' && step.message === null)).toBe(true);
  });

  it('keep the warning a step answers beside it once completed', () => {
    const warning = 'MySQL not reachable — backups will fail until database settings are corrected';
    expect(stepWarning(warning)).toBe(warning);
    expect(stepWarning(null)).toBeNull();
    expect(stepWarning('  ')).toBeNull();
    const steps = withStatus(initialSteps(), 7, 'completed', stepWarning(warning));
    expect(steps[7]).toMatchObject({ status: 'completed', message: warning });
    expect(stepsToRun(steps)).not.toContain(7);
  });

  it("take the HTTPS step's warning as what it hands out that leads nowhere", () => {
    const missing = 'Nothing answers on port 81 of this server';
    expect(httpsShortfall(initialSteps())).toBeNull();
    expect(httpsShortfall(withStatus(initialSteps(), 9, 'completed', missing))).toBe(missing);
    expect(httpsShortfall(withStatus(initialSteps(), 9, 'completed', null))).toBeNull();
    // A failure is the step's own business, not a shortfall of a finished set-up.
    expect(httpsShortfall(withStatus(initialSteps(), 9, 'error', 'nginx could not reload'))).toBeNull();
  });

  it('resume at the failed step and never repeat a completed one', () => {
    let steps = withCompleted(initialSteps(), 4);
    steps = withStatus(steps, 4, 'error', 'Failed to pull x');
    expect(stepsToRun(steps)).toEqual([4, 5, 6, 7, 8, 9]);
    expect(steps[4].message).toBe('Failed to pull x');
    expect(stepsToRun(withCompleted(initialSteps(), ADOPTED_STEPS))).toEqual([7, 8, 9]);
    expect(stepsToRun(withCompleted(initialSteps(), 10))).toEqual([]);
  });

  it.each([
    [0, 0],
    [1, 10],
    [4, 40],
    [7, 70],
    [10, 100],
  ])('%i completed of ten is %i%%', (done, percent) => {
    expect(progressPercent(withCompleted(initialSteps(), done))).toBe(percent);
  });
});

describe('prerequisites', () => {
  const list = [
    prereq('Docker', false, false),
    prereq('Docker Compose', false, false),
    prereq('MySQL', false, true),
    prereq('RabbitMQ', false, true),
  ];

  it('offer only what can be installed here, joined by " & "', () => {
    expect(installableNames(installablePrereqs(list))).toBe('MySQL & RabbitMQ');
    expect(installablePrereqs([prereq('MySQL', true, false)])).toEqual([]);
  });

  it('are met only when there are some and all are installed', () => {
    expect(allPrerequisitesMet([])).toBe(false);
    expect(allPrerequisitesMet(list)).toBe(false);
    expect(allPrerequisitesMet(list.map((entry) => ({ ...entry, installed: true })))).toBe(true);
  });

  it('name every failed installation, a skipped one included', () => {
    const result = (software: string, success: boolean): InstallResult => ({
      software,
      success,
      version: success ? '1' : null,
      error: success ? null : 'failed',
    });
    expect(installFailure([result('MySQL', true), result('Erlang', false), result('RabbitMQ', false)])).toBe(
      'Failed to install: Erlang, RabbitMQ',
    );
    expect(installFailure([result('MySQL', true)])).toBeNull();
  });

  it.each([
    [{ installed: true, version: '10.11.6-MariaDB' }, 'Version 10.11.6-MariaDB'],
    // Installed without a version (a container found, a program that named none): no version line.
    [{ installed: true, version: null }, ''],
    [{ installed: true, version: '' }, ''],
    [{ installed: false, version: null }, 'Not installed (requires 8.0.0)'],
    // There, but refused to this account: how to mend it, not "Not installed".
    [
      { installed: false, version: null, problem: 'Docker is installed, but this account (op) cannot reach its engine.' },
      'Docker is installed, but this account (op) cannot reach its engine.',
    ],
  ])('%j is shown as %j', (state, text) => {
    expect(prerequisiteStateText({ ...prereq('MySQL', false, true), required_version: '8.0.0', ...state })).toBe(text);
  });

  it.each([
    ['3.12.1', 'Installed (3.12.1)'],
    [null, 'Installed (ok)'],
    ['', 'Installed (ok)'],
  ])('an installation that found version %j says %j', (version, text) => {
    expect(installedText({ software: 'RabbitMQ', success: true, version, error: null })).toBe(text);
  });

  it('show a bar without a value while installing or verifying', () => {
    expect(['installing', 'verifying', 'completed', 'failed'].map((stage) => progressIndeterminate(stage as never))).toEqual([
      true,
      true,
      false,
      false,
    ]);
    expect(progressIcon('completed')).toBe('check_circle');
    expect(progressIcon('failed')).toBe('error');
    expect(progressIcon('verifying')).toBe('downloading');
  });
});

describe('filling the form from the env files', () => {
  it('fills only empty fields, and a user of "root"', () => {
    const filled = fillFromEnvironment(record(), env({ code: 'H7', server_ip: '10.0.0.9' }, { username: 'tavo', password: 'pw' }));
    expect([filled.hospital_code, filled.server_ip, filled.mysql_user, filled.mysql_password]).toEqual(['H7', '10.0.0.9', 'tavo', 'pw']);

    const kept = fillFromEnvironment(
      record({ hospital_code: 'H1', server_ip: '10.0.0.1', mysql_user: 'admin', mysql_password: 'mine' }),
      env({ code: 'H7', server_ip: '10.0.0.9' }, { username: 'tavo', password: 'pw' }),
    );
    expect([kept.hospital_code, kept.server_ip, kept.mysql_user, kept.mysql_password]).toEqual(['H1', '10.0.0.1', 'admin', 'mine']);
  });

  it('takes nothing from empty detected values or missing records', () => {
    const config = record({ mysql_user: 'root' });
    expect(fillFromEnvironment(config, env({ code: '', server_ip: '' }, { username: '', password: '' }))).toEqual(config);
    expect(fillFromEnvironment(config, env(null, null))).toEqual(config);
  });
});

describe('mismatch choices', () => {
  const rows = mismatchRows([
    { field: 'hospital_code', config_value: 'A1', detected_value: 'B2' },
    { field: 'server_ip', config_value: '10.0.0.1', detected_value: '10.0.0.9' },
    { field: 'mysql_user', config_value: 'admin', detected_value: 'tavo' },
    { field: 'mysql_password', config_value: '(existing)', detected_value: '(from env file)' },
  ]);
  const stored = record({ server_ip: '10.0.0.1', mysql_user: 'admin', mysql_password: 'stored' });

  it('leave the hospital code to its own panel and start on the detected side', () => {
    expect(rows.map((row) => [row.field, row.choice])).toEqual([
      ['server_ip', 'detected'],
      ['mysql_user', 'detected'],
      ['mysql_password', 'detected'],
    ]);
  });

  it('set the detected values, the password from the env file and never its mask', () => {
    expect(needsDetectedPassword(rows)).toBe(true);
    const applied = applyChoices(stored, rows, 'from-env');
    expect([applied.server_ip, applied.mysql_user, applied.mysql_password]).toEqual(['10.0.0.9', 'tavo', 'from-env']);
  });

  it('keep the stored values, the password unchanged', () => {
    const kept = rows.map((row) => ({ ...row, choice: 'config' as const }));
    expect(needsDetectedPassword(kept)).toBe(false);
    expect(applyChoices(stored, kept, null)).toEqual(stored);
  });
});

describe('the subtitle', () => {
  it.each([
    ['loading', null, false, 'Loading...'],
    ['a hospital code', record({ hospital_code: 'H1' }), false, 'H1'],
    ['none configured', record(), false, NO_HOSPITAL_CODE],
    ['an unreadable configuration', null, true, ''],
  ])('with %s', (_case, config, loadFailed, text) => {
    expect(subtitleText(config, loadFailed)).toBe(text);
  });
});
