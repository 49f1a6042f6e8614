import { TestBed } from '@angular/core/testing';
import { MatSnackBar } from '@angular/material/snack-bar';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakeNative, removeFakeNative, settle } from '../../testing/fake-native';
import { CommandBridge } from './command-bridge.service';

// Names outside the typed map reach the bridge only from a page that bypasses the types.
interface UntypedBridge {
  invoke(command: string, args?: object): Promise<unknown>;
  invokeSilent(command: string, args?: object): Promise<unknown>;
}

describe('CommandBridge', () => {
  let bridge: UntypedBridge & Pick<CommandBridge, 'parseSeverity' | 'getSuggestedAction'>;
  let open: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    bridge = TestBed.inject(CommandBridge) as unknown as typeof bridge;
    open = vi.spyOn(TestBed.inject(MatSnackBar), 'open');
  });
  afterEach(() => removeFakeNative());

  it.each([
    ['Docker is not running. Please start Docker.', 'critical', 'Start Docker'],
    ['Disk space low: 3GB available, 10GB required.', 'critical', undefined],
    ['Docker image tavo/x not found', 'warning', 'Start Docker'],
    ['Token expired', 'warning', undefined],
    ['Cannot connect to cloud storage. Check credentials.', 'error', 'Check Settings'],
    ['Backup Not Found', 'error', undefined],
    ['docker is NOT RUNNING', 'error', undefined],
    ['Command bogus not found', 'warning', undefined],
  ])('classifies %j', (text, severity, action) => {
    expect(bridge.parseSeverity(text)).toBe(severity);
    expect(bridge.getSuggestedAction(text)).toBe(action);
  });

  it('resolves with the answer and sends an empty object when no arguments are given', async () => {
    const fake = installFakeNative({ get_log_sources: () => [{ name: 'Corlen' }] });
    await expect(bridge.invoke('get_log_sources')).resolves.toEqual([{ name: 'Corlen' }]);
    expect(fake.invoke).toHaveBeenCalledWith('get_log_sources', {});
    expect(open).not.toHaveBeenCalled();
  });

  it('shows a failure, logs it and rejects with the same text', async () => {
    const fake = installFakeNative({ log_error: () => null });
    const before = Date.now();
    await expect(bridge.invoke('bogus', { a: 1 })).rejects.toBe('Command bogus not found');
    await settle();
    expect(open).toHaveBeenCalledWith('Command bogus not found', 'Dismiss', {
      duration: 5000,
      panelClass: ['snackbar-warning'],
      horizontalPosition: 'end',
      verticalPosition: 'bottom',
    });
    const logged = fake.invoke.mock.calls.find(([command]) => command === 'log_error');
    expect(logged?.[1]).toMatchObject({ command: 'bogus', message: 'Command bogus not found' });
    expect((logged?.[1] as { timestamp: number }).timestamp).toBeGreaterThanOrEqual(before);
  });

  it('keeps a critical message until it is dismissed', async () => {
    installFakeNative({
      get_services: () => Promise.reject('Docker is not running. Please start Docker.'),
      log_error: () => null,
    });
    await expect(bridge.invoke('get_services')).rejects.toBeDefined();
    expect(open).toHaveBeenCalledWith(
      'Docker is not running. Please start Docker.',
      'Start Docker',
      expect.objectContaining({ duration: 0, panelClass: ['snackbar-critical'] }),
    );
  });

  it('writes one console line when logging the error fails', async () => {
    installFakeNative({});
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await expect(bridge.invoke('bogus')).rejects.toBe('Command bogus not found');
    await settle();
    expect(consoleError).toHaveBeenCalledTimes(1);
    expect(consoleError).toHaveBeenCalledWith('Failed to log error:', 'Command bogus not found');
    consoleError.mockRestore();
  });

  it('passes a silent failure on without showing or logging it', async () => {
    const fake = installFakeNative({ log_error: () => null });
    await expect(bridge.invokeSilent('bogus')).rejects.toBe('Command bogus not found');
    await settle();
    expect(open).not.toHaveBeenCalled();
    expect(fake.invoke).toHaveBeenCalledTimes(1);
  });

  it('rejects every call outside the desktop window', async () => {
    await expect(bridge.invokeSilent('get_config')).rejects.toMatch(/not available/);
  });
});
