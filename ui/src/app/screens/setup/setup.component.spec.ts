import { TestBed } from '@angular/core/testing';
import { provideRouter } from '@angular/router';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { configRecord } from '../../../testing/config-record';
import { Handler, installFakeNative, removeFakeNative, settle } from '../../../testing/fake-native';
import { SETUP_STEPS } from './setup-wizard';
import { SetupComponent } from './setup.component';

const REFUSED =
  'This account (clerk) cannot read the configuration file /usr/local/etc/tavo-corlen/corlen.toml: an administrator adds this account to the group tavo-corlen (sudo usermod -aG tavo-corlen clerk), then this account logs in again.';

async function open(handlers: Record<string, Handler>) {
  installFakeNative({
    log_error: () => null,
    check_credentials_file: () => ({ exists: false, path: '' }),
    detect_existing_setup: () => ({ found: false, containers: [], compose_path: null, databases: [] }),
    check_prerequisites: () => [],
    ...handlers,
  });
  const fixture = TestBed.createComponent(SetupComponent);
  fixture.detectChanges();
  await settle();
  fixture.detectChanges();
  return { setup: fixture.componentInstance, page: fixture.nativeElement as HTMLElement, fixture };
}

describe('SetupComponent', () => {
  beforeEach(() => TestBed.configureTestingModule({ providers: [provideRouter([])] }));
  afterEach(() => removeFakeNative());

  it('shows why the configuration cannot be read where the form would be', async () => {
    const { setup, page } = await open({
      get_config: () => {
        throw REFUSED;
      },
    });
    expect(setup.loadError()).toBe(REFUSED);
    expect(setup.config()).toBeNull();
    expect(page.querySelector('.load-error')?.textContent).toContain(REFUSED);
    expect(page.textContent).not.toContain('Loading configuration...');
    expect(page.querySelector('.first-page input')).toBeNull();
  });

  it('keeps a warning a step answers beside it and runs the rest', async () => {
    const warning = 'MySQL not reachable — backups will fail until database settings are corrected';
    const answers = Object.fromEntries(
      SETUP_STEPS.map(({ command }) => [command, () => (command === 'setup_configure_backups' ? warning : null)]),
    );
    const { setup, fixture, page } = await open({
      get_config: () => configRecord({ mysql_password: 'pw' }),
      get_tls_status: () => null,
      ...answers,
    });
    await setup.startSetup();
    fixture.detectChanges();
    expect(setup.setupComplete()).toBe(true);
    expect(setup.steps().map((step) => step.message)).toEqual([...Array(7).fill(null), warning, null, null]);
    expect(page.querySelector('li.step.warned .step-message')?.textContent).toBe(`warning${warning}`);
    expect(page.querySelectorAll('li.step .step-message').length).toBe(1);
  });
});
