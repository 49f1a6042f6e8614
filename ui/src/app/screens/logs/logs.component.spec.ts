import { TestBed } from '@angular/core/testing';
import { afterEach, describe, expect, it } from 'vitest';

import { installFakeNative, removeFakeNative, settle } from '../../../testing/fake-native';
import { LogFileContent } from './log-records';
import { LogsComponent } from './logs.component';

// A file of `total` lines read with the paging rules of the native command.
function page(total: number, args: Record<string, unknown>): LogFileContent {
  const tail = args['tail'] as number | undefined;
  let start = 0;
  let end = total;
  if (tail) {
    start = Math.max(0, total - tail);
  } else if (args['offset'] !== undefined) {
    start = Math.min(args['offset'] as number, total);
    end = Math.min(start + ((args['limit'] as number | undefined) ?? 500), total);
  }
  const lines = Array.from({ length: end - start }, (_, i) => `line ${start + i + 1}`);
  return { path: '/f.log', content: lines.join('\n'), total_lines: total, offset: start, lines_returned: end - start };
}

const file = { name: 'f.log', path: '/f.log', size_bytes: 10, modified_at: '2025-01-01 00:00:00' };

async function open(total: number) {
  const fake = installFakeNative({
    get_log_sources: () => [],
    list_log_files: () => [file],
    read_log_file: (args) => page(total, args),
    log_error: () => null,
  });
  const fixture = TestBed.createComponent(LogsComponent);
  fixture.detectChanges();
  await settle();
  const logs = fixture.componentInstance;
  await logs.viewFile(file);
  const range = () => {
    const content = logs.viewerContent()!;
    return `${content.offset + 1}-${content.offset + content.lines_returned} of ${content.total_lines}`;
  };
  const step = async (move: () => void) => {
    move();
    await settle();
  };
  return { fake, logs, range, step };
}

describe('LogsComponent paging', () => {
  afterEach(() => removeFakeNative());

  it('opens the end of a 1200-line file and pages back and forth', async () => {
    const { logs, range, step, fake } = await open(1200);
    expect(fake.invoke).toHaveBeenCalledWith('read_log_file', { path: '/f.log', tail: 500 });
    expect(range()).toBe('701-1200 of 1200');
    expect(logs.canGoForward()).toBe(false);
    await step(() => logs.previousPage());
    expect(range()).toBe('201-700 of 1200');
    await step(() => logs.previousPage());
    expect(range()).toBe('1-500 of 1200');
    expect(logs.canGoBack()).toBe(false);
    await step(() => logs.nextPage());
    expect(range()).toBe('501-1000 of 1200');
    expect(fake.invoke).toHaveBeenLastCalledWith('read_log_file', { path: '/f.log', offset: 500, limit: 500 });
  });

  it.each([
    [300, '1-300 of 300'],
    [0, '1-0 of 0'],
  ])('a %i-line file shows %s with both buttons disabled', async (total, text) => {
    const { logs, range } = await open(total);
    expect(range()).toBe(text);
    expect(logs.canGoBack()).toBe(false);
    expect(logs.canGoForward()).toBe(false);
  });

  it('shows a failed read in the viewer and keeps the page shown when paging fails', async () => {
    const { logs, fake, step } = await open(1200);
    fake.invoke.mockImplementation(async (command: string) => {
      if (command === 'log_error') {
        return null;
      }
      throw 'File operation failed: stream did not contain valid UTF-8';
    });
    await step(() => logs.previousPage());
    expect(logs.viewerContent()?.offset).toBe(700);
    await logs.viewFile({ ...file, name: 'old.gz', path: '/old.gz' });
    expect(logs.viewerContent()).toEqual({
      path: '/old.gz',
      content: 'Failed to read file: File operation failed: stream did not contain valid UTF-8',
      total_lines: 0,
      offset: 0,
      lines_returned: 0,
    });
    expect(logs.viewerFileName()).toBe('old.gz');
  });

  it('lists one source by its path and all sources without arguments', async () => {
    const { logs, fake } = await open(10);
    logs.onSourceChange('/var/log');
    await settle();
    expect(fake.invoke).toHaveBeenLastCalledWith('list_log_files', { path: '/var/log' });
    logs.onSourceChange('all');
    await settle();
    expect(fake.invoke).toHaveBeenLastCalledWith('list_log_files', {});
    expect(logs.viewerContent()).not.toBeNull();
  });

  it('a failed listing clears the loading flag and the files listed before', async () => {
    const { logs, fake } = await open(10);
    expect(logs.files()).toEqual([file]);
    fake.invoke.mockImplementation(async (command: string) => {
      if (command === 'log_error') {
        return null;
      }
      throw 'Permission denied: Access to \'secrets.log\' is not allowed';
    });
    await logs.loadFiles();
    expect(logs.files()).toEqual([]);
    expect(logs.loading()).toBe(false);
  });
});
