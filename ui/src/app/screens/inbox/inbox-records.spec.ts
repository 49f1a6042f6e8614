import { describe, expect, it } from 'vitest';

import {
  HospitalMessage,
  attachmentKey,
  fileAction,
  formatFileSize,
  inboxCounts,
  isCertFile,
  isConfigFile,
  priorityLabel,
  sizeLine,
  typeLook,
} from './inbox-records';

const message = (overrides: Partial<HospitalMessage>): HospitalMessage => ({
  id: 'm1',
  message_type: 'info',
  priority: 'normal',
  subject: 'Hello',
  body: null,
  attachments: [],
  read: false,
  created_at: '2025-03-04T10:00:00Z',
  created_by: null,
  ...overrides,
});

describe('file sizes', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5242880, '5.0 MB'],
  ])('%i bytes show as %s', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });

  it('shows no size line for an unknown or empty size', () => {
    const attachment = { filename: 'a', file_url: '', mime_type: null };
    expect(sizeLine({ ...attachment, file_size: null })).toBeNull();
    expect(sizeLine({ ...attachment, file_size: 0 })).toBeNull();
    expect(sizeLine({ ...attachment, file_size: 1536 })).toBe('1.5 KB');
  });
});

describe('what an attachment can become', () => {
  it.each([
    ['config.json', true, false],
    ['seed.sql', true, false],
    ['server.pem', false, true],
    ['root.crt', false, true],
    ['root.cer', false, true],
    ['server.key', false, true],
    ['notes.txt', false, false],
    ['CONFIG.JSON', false, false],
    ['server.PEM', false, false],
  ])('%s: config %s, certificate %s', (name, config, cert) => {
    expect(isConfigFile(name)).toBe(config);
    expect(isCertFile(name)).toBe(cert);
    expect(fileAction(name)?.label ?? null).toBe(config ? 'Apply Config' : cert ? 'Install Cert' : null);
  });
});

describe('message tables and counts', () => {
  it.each([
    ['sa_key', 'key', 'SA Key'],
    ['config_update', 'settings', 'Config'],
    ['alert', 'warning', 'Alert'],
    ['file', 'folder', 'File'],
    ['info', 'info', 'Info'],
    ['constructor', 'info', 'Info'],
  ])('%s shows %s and %s', (type, icon, chip) => {
    expect(typeLook(type)).toEqual({ icon, chip });
  });

  it('labels every priority but normal', () => {
    expect(['low', 'normal', 'high', 'critical'].map(priorityLabel)).toEqual(['low', null, 'high', 'critical']);
  });

  it('counts high priority read or not, unread by the flag', () => {
    expect(
      inboxCounts([
        message({ priority: 'high', read: true }),
        message({ priority: 'critical' }),
        message({ priority: 'low', read: true }),
      ]),
    ).toEqual({ total: 3, unread: 1, highPriority: 2 });
  });

  it('keys an attachment by message and position', () => {
    expect(attachmentKey(message({ id: 'm1' }), 0)).toBe('m1_0');
  });
});
