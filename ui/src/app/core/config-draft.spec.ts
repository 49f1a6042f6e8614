import { TestBed } from '@angular/core/testing';
import { afterEach, describe, expect, it } from 'vitest';

import { configRecord } from '../../testing/config-record';
import { installFakeNative, removeFakeNative } from '../../testing/fake-native';
import { CommandBridge } from './command-bridge.service';
import {
  PORT_RANGE,
  canSave,
  draftOf,
  fieldMessage,
  fieldText,
  readNumber,
  saveDraft,
  takeImportedKeyPath,
  withPortText,
  withStored,
  withText,
} from './config-draft';

describe('number fields', () => {
  it.each([
    ['3306', 3306],
    [' 1 ', 1],
    ['65535', 65535],
    ['', null],
    ['  ', null],
    ['0', null],
    ['65536', null],
    ['3306.5', null],
    ['-1', null],
    ['abc', null],
  ])('%j reads as %j', (text, value) => {
    const reading = readNumber(text, PORT_RANGE);
    expect(reading.value).toBe(value);
    expect(reading.message).toBe(value === null ? 'Enter a whole number from 1 to 65535' : null);
  });
});

describe('the configuration draft', () => {
  it('keeps the record as stored apart from the edits', () => {
    const stored = configRecord();
    const draft = withText(draftOf(stored), 'server_ip', '10.0.0.9');
    expect(draft.base).toBe(stored);
    expect(draft.config).toEqual({ ...stored, server_ip: '10.0.0.9' });
    expect(stored.server_ip).toBe('');
  });

  it('refuses a port at its field, keeps the typed text and the last accepted port, and is not saved', () => {
    let draft = withPortText(draftOf(configRecord()), '3307');
    expect(draft.config.mysql_port).toBe(3307);
    draft = withPortText(draft, '');
    expect(draft.config.mysql_port).toBe(3307);
    expect(fieldText(draft, 'mysql_port', draft.config.mysql_port)).toBe('');
    expect(fieldMessage(draft, 'mysql_port')).toBe('Enter a whole number from 1 to 65535');
    expect(canSave(draft)).toBe(false);

    draft = withPortText(draft, '3308');
    expect(fieldText(draft, 'mysql_port', draft.config.mysql_port)).toBe('3308');
    expect(fieldMessage(draft, 'mysql_port')).toBeNull();
    expect(canSave(draft)).toBe(true);
  });

  it('takes a value the program stored into the record and its base, keeping the edits', () => {
    const draft = withText(draftOf(configRecord()), 'mysql_user', 'tavo');
    const taken = withStored(draft, 'gcs_credentials_path', '/k.json');
    expect(taken.base.gcs_credentials_path).toBe('/k.json');
    expect(taken.config).toEqual({ ...draft.config, gcs_credentials_path: '/k.json' });
  });
});

describe('saving a draft', () => {
  afterEach(() => removeFakeNative());

  it('sends the edits over the base, then shows what is stored', async () => {
    // Another writer stored a MySQL host meanwhile.
    const stored = configRecord({ server_ip: '10.0.0.9', mysql_host: 'db.lan' });
    const fake = installFakeNative({ save_config: () => null, get_config: () => stored });
    const draft = withText(draftOf(configRecord()), 'server_ip', '10.0.0.9');
    const saved = await saveDraft(TestBed.inject(CommandBridge), draft);
    expect(fake.invoke).toHaveBeenCalledWith('save_config', { config: draft.config, base: draft.base });
    expect(saved).toEqual({ draft: draftOf(stored), prepared: null });
  });

  it('takes the saved record as the base when the stored one cannot be read', async () => {
    installFakeNative({ save_config: () => null });
    const draft = draftOf(configRecord());
    const edited = { ...draft.config, mysql_user: 'tavo' };
    expect(await saveDraft(TestBed.inject(CommandBridge), draft, edited)).toEqual({ draft: draftOf(edited), prepared: null });
  });

  it('hands on the line saying how the configuration folder was prepared for the save', async () => {
    const line = 'Prepared the configuration folder /usr/local/etc/tavo-corlen with administrator rights: shared with the group tavo-corlen and with this account (op).';
    installFakeNative({ save_config: () => line, get_config: () => configRecord() });
    const saved = await saveDraft(TestBed.inject(CommandBridge), draftOf(configRecord()));
    expect(saved.prepared).toBe(line);
  });

  it('fails with the save text and reads nothing back', async () => {
    const fake = installFakeNative({
      save_config: () => {
        throw 'Validation failed: Hospital code is already set to "H1" and cannot be changed';
      },
      log_error: () => null,
    });
    await expect(saveDraft(TestBed.inject(CommandBridge), draftOf(configRecord()))).rejects.toBe(
      'Validation failed: Hospital code is already set to "H1" and cannot be changed',
    );
    expect(fake.invoke.mock.calls.map(([command]) => command)).not.toContain('get_config');
  });

  it('takes over the key path an import stored, and nothing when the record cannot be read', async () => {
    installFakeNative({ get_config: () => configRecord({ gcs_credentials_path: '/k.json' }) });
    let draft = withText(draftOf(configRecord()), 'mysql_user', 'tavo');
    await takeImportedKeyPath(TestBed.inject(CommandBridge), (change) => (draft = change(draft)));
    expect(draft.base.gcs_credentials_path).toBe('/k.json');
    expect(draft.config.mysql_user).toBe('tavo');

    installFakeNative({});
    const before = draft;
    await takeImportedKeyPath(TestBed.inject(CommandBridge), (change) => (draft = change(draft)));
    expect(draft).toBe(before);
  });
});
