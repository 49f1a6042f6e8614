import { TestBed } from '@angular/core/testing';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { NotificationService } from '../../core/notification.service';
import { Handler, installFakeNative, removeFakeNative, settle } from '../../../testing/fake-native';
import { CorlenUpdateInfo, ServiceUpdateInfo, countUpdates, shortImage } from './update-records';
import { INSTALL_QUESTION, UpdatesComponent } from './updates.component';

const corlen = (update: boolean): CorlenUpdateInfo => ({
  update_available: update,
  current_version: '0.3.11',
  latest_version: update ? '0.4.0' : '0.3.11',
  release_date: '2025-03-01',
  release_notes: 'Fixes',
  download_size_mb: update ? 42 : null,
});

const service = (name: string, update: boolean): ServiceUpdateInfo => ({
  service: name,
  current_version: '1.2.0',
  latest_version: '1.3.0',
  update_available: update,
  release_date: '2025-02-01',
  changelog: 'log',
  size_mb: 12,
  latest_tag: '1.3.0-b7',
  image_update_refusal: null,
});

async function open(handlers: Record<string, Handler>) {
  const fake = installFakeNative({ log_error: () => null, get_update_history: () => [], ...handlers });
  const notification = TestBed.inject(NotificationService);
  const success = vi.spyOn(notification, 'success');
  const warning = vi.spyOn(notification, 'warning');
  const fixture = TestBed.createComponent(UpdatesComponent);
  fixture.detectChanges();
  await settle();
  const calls = () => fake.invoke.mock.calls.map(([command]) => command);
  return { fake, screen: fixture.componentInstance, success, warning, calls };
}

describe('update records', () => {
  it.each([
    ['registry/x/tavo-brask:1.2', 'tavo-brask:1.2'],
    ['tavo-brask:1.2', 'tavo-brask:1.2'],
    ['registry/', 'registry/'],
    ['', ''],
  ])('shortens %j to %j', (image, short) => {
    expect(shortImage(image)).toBe(short);
  });

  it('counts the program and every service with an update', () => {
    const services = [service('tavo-brask', true), service('tavo-wexa', false), service('tavo-pacs', true)];
    expect(countUpdates(corlen(true), services)).toBe(3);
    expect(countUpdates(null, services)).toBe(2);
    expect(countUpdates(corlen(false), [])).toBe(0);
  });
});

describe('UpdatesComponent', () => {
  afterEach(() => {
    removeFakeNative();
    vi.restoreAllMocks();
  });

  it('checks both and loads the history on opening, and counts the updates found', async () => {
    const { screen, success, calls } = await open({
      check_corlen_update: () => corlen(true),
      check_service_updates: () => [service('tavo-brask', true), service('tavo-wexa', false)],
    });
    expect(calls()).toEqual(['check_corlen_update', 'check_service_updates', 'get_update_history']);
    expect(screen.checking()).toBe(false);
    expect(success).toHaveBeenCalledWith('2 update(s) available');
  });

  it('shows a failed self-update check in its card and still counts the earlier information', async () => {
    let fail = false;
    const { screen, success } = await open({
      check_corlen_update: () => {
        if (fail) {
          throw 'GCS download failed: 503';
        }
        return corlen(true);
      },
      check_service_updates: () => [service('tavo-brask', true)],
    });
    fail = true;
    success.mockClear();
    await screen.checkAll();
    expect(screen.corlenError()).toBe('GCS download failed: 503');
    expect(screen.corlenInfo()?.latest_version).toBe('0.4.0');
    expect(screen.services().length).toBe(1);
    expect(success).toHaveBeenCalledWith('2 update(s) available');
  });

  it('announces nothing when nothing is newer', async () => {
    const { success } = await open({
      check_corlen_update: () => corlen(false),
      check_service_updates: () => [service('tavo-wexa', false)],
    });
    expect(success).not.toHaveBeenCalled();
  });

  it('asks before installing, and names an empty answer as a restart', async () => {
    const { screen, success, calls, fake } = await open({
      check_corlen_update: () => corlen(true),
      check_service_updates: () => [],
      download_and_install_corlen_update: () => '',
    });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    await screen.downloadAndInstall();
    expect(confirm).toHaveBeenCalledWith(INSTALL_QUESTION);
    expect(calls()).not.toContain('download_and_install_corlen_update');
    confirm.mockReturnValue(true);
    await screen.downloadAndInstall();
    expect(fake.invoke).toHaveBeenLastCalledWith('download_and_install_corlen_update', {});
    expect(success).toHaveBeenLastCalledWith('Update installed. Restarting...');
    expect(screen.installing()).toBe(false);
  });

  it('sends the image tag of the update, warns of a rollback, then checks and reloads in turn', async () => {
    const { screen, warning, fake, calls } = await open({
      check_corlen_update: () => corlen(false),
      check_service_updates: () => [service('tavo-brask', true)],
      update_docker_service: () => ({ success: false, rolled_back: true, message: 'Rolled back to 1.2.0.' }),
    });
    fake.invoke.mockClear();
    await screen.updateService(service('tavo-brask', true));
    expect(fake.invoke.mock.calls[0]).toEqual([
      'update_docker_service',
      { serviceName: 'tavo-brask', newTag: '1.3.0-b7' },
    ]);
    expect(warning).toHaveBeenCalledWith('Rolled back to 1.2.0.');
    expect(calls()).toEqual(['update_docker_service', 'check_service_updates', 'get_update_history']);
    expect(screen.updatingService()).toBeNull();
  });

  it('clears its busy marks after a failed call and refreshes nothing', async () => {
    const { screen, fake, calls } = await open({
      check_corlen_update: () => corlen(false),
      check_service_updates: () => [service('tavo-wexa', false)],
    });
    fake.invoke.mockClear();
    await screen.rollbackService(service('tavo-wexa', false));
    await screen.downloadJar(service('tavo-wexa', false));
    await screen.download();
    expect(calls().filter((command) => command !== 'log_error')).toEqual([
      'rollback_docker_service',
      'download_service_jar',
      'download_corlen_update',
    ]);
    expect([screen.rollingBackService(), screen.downloadingJar(), screen.downloading()]).toEqual([
      null,
      null,
      false,
    ]);
  });
});
