import {
  ChangeDetectionStrategy,
  Component,
  ElementRef,
  OnInit,
  computed,
  inject,
  signal,
  viewChild,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCardModule } from '@angular/material/card';
import { MatDividerModule } from '@angular/material/divider';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatSlideToggleModule } from '@angular/material/slide-toggle';

import { CommandBridge } from '../../core/command-bridge.service';
import { PullSettingsResult } from '../../core/commands/cloud-settings';
import { CorlenConfig, LanConfig } from '../../core/commands/config';
import { DaemonCommands, DaemonStatus } from '../../core/commands/daemon';
import { TlsStatus } from '../../core/commands/tls';
import {
  ConfigDraft,
  ConfigTextKey,
  canSave,
  draftOf,
  fieldMessage,
  fieldText,
  saveDraft,
  takeImportedKeyPath,
  withChanges,
  withFault,
  withPortText,
  withText,
} from '../../core/config-draft';
import { confirmDialog, errorText } from '../../core/native';
import { NotificationService } from '../../core/notification.service';
import { NumberFieldComponent } from '../../core/number-field.component';
import {
  chooseAndImportCredentials,
  copyNginxHttpsConfig,
  downloadClientSetupScript,
} from '../../core/page-files';
import {
  DEFAULT_DAEMON_FORM,
  DaemonForm,
  DaemonNumberKey,
  SyncStatusView,
  daemonField,
  daemonFormFrom,
  readDaemonNumber,
  shortDateTime,
  syncStatusView,
  withDaemonForm,
} from './settings-form';

export type DaemonAction = 'installing' | 'uninstalling' | 'starting' | 'stopping' | 'restarting';

const DAEMON_COMMANDS: Record<DaemonAction, Exclude<keyof DaemonCommands, 'get_daemon_status'>> = {
  installing: 'install_daemon_service',
  uninstalling: 'uninstall_daemon_service',
  starting: 'start_daemon',
  stopping: 'stop_daemon',
  restarting: 'restart_daemon',
};

export const UNINSTALL_QUESTION =
  'Uninstall the daemon service? Backups, telemetry, and watchdog will stop.';
export const DAEMON_LOG_LINES = 100;
const LOG_SCROLL_DELAY_MS = 50;

type FlagKey = 'backup_enabled' | 'telemetry_enabled';

/** The configuration record and what hangs on it: key file, LAN share, cloud, daemon, HTTPS. */
@Component({
  selector: 'app-settings',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatCardModule,
    MatDividerModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressSpinnerModule,
    NumberFieldComponent,
    MatSlideToggleModule,
  ],
  templateUrl: './settings.component.html',
  styleUrl: './settings.component.css',
})
export class SettingsComponent implements OnInit {
  private readonly bridge = inject(CommandBridge);
  readonly notification = inject(NotificationService);
  private readonly logPanel = viewChild<ElementRef<HTMLElement>>('logPanel');

  readonly shortDateTime = shortDateTime;
  readonly fieldText = fieldText;
  readonly fieldMessage = fieldMessage;
  readonly daemonField = daemonField;

  readonly draft = signal<ConfigDraft | null>(null);
  readonly config = computed(() => this.draft()?.config ?? null);
  /** The hospital code is set once: it can be typed only while none is stored. */
  readonly hospitalCodeStored = computed(() => (this.draft()?.base.hospital_code ?? '') !== '');
  readonly canSave = computed(() => {
    const draft = this.draft();
    return draft !== null && canSave(draft);
  });
  readonly loading = signal(true);
  readonly saving = signal(false);
  readonly credsExists = signal(false);
  readonly credsPath = signal('');
  readonly lanValidating = signal(false);
  readonly lanValidationResult = signal(false);
  readonly lanValidationError = signal('');
  readonly syncStatus = signal<SyncStatusView | null>(null);
  readonly syncing = signal(false);
  readonly pulling = signal(false);
  readonly pullResult = signal<PullSettingsResult | null>(null);
  readonly daemonRunning = signal(false);
  readonly daemonStatusInfo = signal<DaemonStatus | null>(null);
  readonly daemonAction = signal<DaemonAction | null>(null);
  readonly daemonError = signal<string | null>(null);
  readonly daemonForm = signal<DaemonForm>({ ...DEFAULT_DAEMON_FORM });
  readonly showApiKey = signal(false);
  readonly tlsStatus = signal<TlsStatus | null>(null);
  readonly tlsSettingUp = signal(false);
  readonly daemonLogContent = signal('');
  readonly daemonLogLoading = signal(false);

  ngOnInit(): void {
    void this.loadConfig();
    void this.loadDaemonStatus();
    void this.loadSyncStatus();
    void this.checkCredentials();
    void this.loadTlsStatus();
  }

  // --- the record

  async loadConfig(): Promise<void> {
    this.loading.set(true);
    try {
      this.take(await this.bridge.invoke('get_config'));
    } catch {
      // The record held stays; on the first load only the heading shows.
    }
    this.loading.set(false);
  }

  /** Shows `config` as stored, the daemon form filled from it. */
  private take(config: CorlenConfig): void {
    this.draft.set(draftOf(config));
    this.daemonForm.update((form) => daemonFormFrom(config, form));
  }

  async save(): Promise<void> {
    const draft = this.draft();
    if (draft === null || !canSave(draft)) {
      return;
    }
    this.saving.set(true);
    try {
      const saved = await saveDraft(this.bridge, draft, withDaemonForm(draft.config, this.daemonForm()));
      this.take(saved.draft.config);
      // On a new machine the line saying how the folder was prepared says more than "saved".
      this.notification.success(saved.prepared ?? 'Settings saved');
    } catch {
      // The edits stay in the form; the bridge has shown the failure.
    }
    this.saving.set(false);
  }

  private editDraft(change: (draft: ConfigDraft) => ConfigDraft): void {
    this.draft.update((draft) => draft && change(draft));
  }

  setText(key: ConfigTextKey, event: Event): void {
    const value = (event.target as HTMLInputElement).value;
    this.editDraft((draft) => withText(draft, key, value));
  }

  setFlag(key: FlagKey, checked: boolean): void {
    this.editDraft((draft) => withChanges(draft, { [key]: checked }));
  }

  setMysqlPort(text: string): void {
    this.editDraft((draft) => withPortText(draft, text));
  }

  setLan<K extends keyof LanConfig>(key: K, value: LanConfig[K]): void {
    this.editDraft((draft) => withChanges(draft, { lan: { ...draft.config.lan, [key]: value } }));
  }

  setLanPath(event: Event): void {
    this.setLan('path', (event.target as HTMLInputElement).value);
  }

  setDaemon<K extends keyof DaemonForm>(key: K, value: DaemonForm[K]): void {
    this.daemonForm.update((form) => ({ ...form, [key]: value }));
  }

  setBackupsEnabled(enabled: boolean): void {
    this.setDaemon('backupEnabled', enabled);
    if (!enabled) {
      // The interval field hides and keeps its last accepted value, which is what is saved.
      this.editDraft((draft) => withFault(draft, daemonField('backupIntervalHours'), null));
    }
  }

  setDaemonText(key: 'apiKey' | 'backupTime' | 'backupType', event: Event): void {
    this.setDaemon(key, (event.target as HTMLInputElement).value);
  }

  setDaemonNumber(key: DaemonNumberKey, text: string): void {
    const read = readDaemonNumber(this.daemonForm(), key, text);
    this.daemonForm.set(read.form);
    this.editDraft((draft) => withFault(draft, daemonField(key), read.fault));
  }

  // --- key file

  async checkCredentials(): Promise<void> {
    try {
      const status = await this.bridge.invokeSilent('check_credentials_file');
      this.credsExists.set(status.exists);
      this.credsPath.set(status.path);
    } catch {
      // The status stays as it was.
    }
  }

  async importCredentials(): Promise<void> {
    if (!(await chooseAndImportCredentials(this.bridge))) {
      return;
    }
    this.notification.success('Credentials file updated');
    await this.checkCredentials();
    await takeImportedKeyPath(this.bridge, (change) => this.editDraft(change));
  }

  // --- LAN share

  async validateLanPath(): Promise<void> {
    const path = this.config()?.lan.path ?? '';
    if (path === '') {
      return;
    }
    this.lanValidating.set(true);
    this.lanValidationResult.set(false);
    this.lanValidationError.set('');
    try {
      await this.bridge.invoke('validate_lan_path', { path });
      this.lanValidationResult.set(true);
    } catch (error) {
      this.lanValidationError.set(errorText(error));
    }
    this.lanValidating.set(false);
  }

  // --- cloud sync

  async loadSyncStatus(): Promise<void> {
    try {
      this.syncStatus.set(syncStatusView(await this.bridge.invokeSilent('get_sync_status')));
    } catch {
      this.syncStatus.set(null);
    }
  }

  async syncToCloud(): Promise<void> {
    this.syncing.set(true);
    try {
      await this.bridge.invoke('sync_config_to_cloud');
      this.notification.success('Config synced to cloud');
      await this.loadSyncStatus();
    } catch {
      // Shown by the bridge.
    }
    this.syncing.set(false);
  }

  async pullFromCloud(): Promise<void> {
    this.pulling.set(true);
    this.pullResult.set(null);
    try {
      this.pullResult.set(await this.bridge.invoke('pull_settings'));
      this.notification.success('Settings pulled from cloud');
    } catch {
      // Shown by the bridge.
    }
    this.pulling.set(false);
  }

  // --- daemon

  async loadDaemonStatus(): Promise<void> {
    try {
      const status = await this.bridge.invokeSilent('get_daemon_status');
      this.daemonStatusInfo.set(status);
      this.daemonRunning.set(status.running);
    } catch {
      this.daemonStatusInfo.set(null);
      this.daemonRunning.set(false);
    }
  }

  async daemonControl(action: DaemonAction): Promise<void> {
    if (action === 'uninstalling' && !(await confirmDialog(UNINSTALL_QUESTION))) {
      return;
    }
    this.daemonAction.set(action);
    this.daemonError.set(null);
    try {
      const message = await this.bridge.invoke(DAEMON_COMMANDS[action]);
      this.notification.success(message);
      await this.loadDaemonStatus();
    } catch (error) {
      this.daemonError.set(errorText(error));
    }
    this.daemonAction.set(null);
  }

  // --- HTTPS

  async loadTlsStatus(): Promise<void> {
    try {
      this.tlsStatus.set(await this.bridge.invokeSilent('get_tls_status'));
    } catch {
      this.tlsStatus.set({
        configured: false,
        server_ip: '',
        cert_path: null,
        key_path: null,
        ca_download_url: null,
        client_setup_script_url: null,
        checked_at: '',
      });
    }
  }

  async setupTls(): Promise<void> {
    this.tlsSettingUp.set(true);
    try {
      await this.bridge.invoke('setup_tls');
      this.notification.success('HTTPS configured. Restart Nginx to apply.');
      await this.loadTlsStatus();
    } catch {
      // Shown by the bridge; the step fails whenever HTTPS was not set up.
    }
    this.tlsSettingUp.set(false);
  }

  downloadClientScript(): Promise<void> {
    return downloadClientSetupScript(this.bridge, this.notification, 'Client setup script downloaded');
  }

  copyNginxConfig(): Promise<void> {
    return copyNginxHttpsConfig(this.bridge, this.notification);
  }

  // --- daemon log

  async loadDaemonLog(): Promise<void> {
    this.daemonLogLoading.set(true);
    try {
      this.daemonLogContent.set(await this.bridge.invokeSilent('read_daemon_log', { lines: DAEMON_LOG_LINES }));
      setTimeout(() => {
        const panel = this.logPanel()?.nativeElement;
        if (panel) {
          panel.scrollTop = panel.scrollHeight;
        }
      }, LOG_SCROLL_DELAY_MS);
    } catch (error) {
      this.daemonLogContent.set(`Failed to load daemon log: ${errorText(error)}`);
    }
    this.daemonLogLoading.set(false);
  }
}
