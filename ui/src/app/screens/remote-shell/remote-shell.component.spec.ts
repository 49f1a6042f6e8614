import { TestBed } from '@angular/core/testing';
import { afterEach, describe, expect, it } from 'vitest';

import { Handler, installFakeNative, removeFakeNative, settle } from '../../../testing/fake-native';
import { QUICK_COMMANDS, RemoteShellComponent } from './remote-shell.component';

const ran = (command: string) => ({ command, stdout: 'out', stderr: '', exit_code: 0, duration_ms: 5 });

async function open(handlers: Record<string, Handler> = {}) {
  const fake = installFakeNative({
    get_allowed_shell_commands: () => ['docker ps', 'uptime'],
    get_shell_audit_log: () => [],
    execute_shell_command: (args) => ran(args['command'] as string),
    ...handlers,
  });
  const fixture = TestBed.createComponent(RemoteShellComponent);
  fixture.detectChanges();
  await settle();
  const calls = () => fake.invoke.mock.calls.map(([command, args]) => [command, args]);
  return { fake, shell: fixture.componentInstance, calls };
}

describe('RemoteShellComponent', () => {
  afterEach(() => removeFakeNative());

  it('loads the allowed prefixes and the audit log on opening', async () => {
    const { shell, calls } = await open();
    expect(calls().map(([command]) => command)).toEqual([
      'get_allowed_shell_commands',
      'get_shell_audit_log',
    ]);
    expect(shell.allowed()).toEqual(['docker ps', 'uptime']);
  });

  it('sends nothing for a blank command', async () => {
    const { shell, fake } = await open();
    shell.command.set('   ');
    expect(shell.canRun()).toBe(false);
    fake.invoke.mockClear();
    await shell.execute();
    expect(fake.invoke).not.toHaveBeenCalled();
  });

  it('runs the trimmed command, then reloads the audit log', async () => {
    const { shell, calls, fake } = await open();
    fake.invoke.mockClear();
    shell.command.set('  uptime ');
    await shell.execute();
    expect(calls()).toEqual([
      ['execute_shell_command', { command: 'uptime' }],
      ['get_shell_audit_log', {}],
    ]);
    expect(shell.result()?.command).toBe('uptime');
    expect(shell.running()).toBe(false);
  });

  it('shows a refusal as the error and leaves the audit log alone', async () => {
    const refusal =
      "Validation failed: Command contains blocked pattern 'rm -rf'. This operation is not allowed for safety.";
    const { shell, fake } = await open({
      execute_shell_command: () => {
        throw refusal;
      },
    });
    shell.result.set(ran('df -h'));
    fake.invoke.mockClear();
    shell.command.set('rm -rf /tmp/x');
    await shell.execute();
    expect(shell.error()).toBe(refusal);
    expect(shell.result()).toBeNull();
    expect(fake.invoke).toHaveBeenCalledTimes(1);
    expect(shell.running()).toBe(false);
  });

  it('runs a quick command by its exact text; a picked text only fills the input', async () => {
    const { shell, fake } = await open();
    expect(QUICK_COMMANDS).toEqual(['docker ps', 'docker stats --no-stream', 'df -h', 'free -m', 'uptime', 'top -bn1']);
    fake.invoke.mockClear();
    shell.pick('docker ps');
    expect(shell.command()).toBe('docker ps');
    expect(fake.invoke).not.toHaveBeenCalled();
    shell.runQuick('top -bn1');
    await settle();
    expect(fake.invoke).toHaveBeenCalledWith('execute_shell_command', { command: 'top -bn1' });
    expect(shell.command()).toBe('top -bn1');
  });
});
