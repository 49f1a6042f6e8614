import {
  ChangeDetectionStrategy,
  Component,
  DestroyRef,
  OnInit,
  computed,
  inject,
  signal,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCardModule } from '@angular/material/card';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { Router } from '@angular/router';

import { CommandBridge } from '../../core/command-bridge.service';
import { CorlenConfig } from '../../core/commands/config';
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
  withPortText,
  withText,
} from '../../core/config-draft';
import { DetectionResult } from '../../core/commands/detection';
import {
  INSTALL_PROGRESS_EVENT,
  InstallProgress,
  InstallResult,
  PrerequisiteStatus,
} from '../../core/commands/prerequisites';
import { TlsStatus } from '../../core/commands/tls';
import { confirmDialog, errorText, openFileDialog, openFolderDialog } from '../../core/native';
import { listenUntilDestroyed } from '../../core/native-events';
import { NotificationService } from '../../core/notification.service';
import { NumberFieldComponent } from '../../core/number-field.component';
import {
  chooseAndImportCredentials,
  copyNginxHttpsConfig,
  downloadClientSetupScript,
} from '../../core/page-files';
import {
  ADOPTED_STEPS,
  MismatchChoice,
  MismatchRow,
  SetupStep,
  allPrerequisitesMet,
  applyChoices,
  fillFromEnvironment,
  hospitalMismatchText,
  initialSteps,
  installFailure,
  installableNames,
  installablePrereqs,
  installedText,
  mismatchRows,
  mysqlSummary,
  needsDetectedPassword,
  prerequisiteStateText,
  progressIcon,
  progressIndeterminate,
  progressPercent,
  httpsShortfall,
  stepWarning,
  stepsToRun,
  subtitleText,
  withCompleted,
  withStatus,
} from './setup-wizard';

// The prerequisites come from Debian's packages; apt-get installs only with root's rights.
export const INSTALL_HINT = 'Downloads and installs automatically with apt-get, which needs root rights.';
export const CANCEL_QUESTION = 'Setup is in progress. Are you sure you want to cancel?';
// The steps run as before; only the Compose file is replaced (the old one kept beside it) and
// containers whose definition changed are recreated.
export const FRESH_INSTALL_WARNING =
  'Starting fresh install - the Compose file will be replaced (a backup is kept) and changed containers recreated';

/** The set-up wizard: infrastructure settings, prerequisites, adoption, the ten steps, HTTPS. */
@Component({
  selector: 'app-setup',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatCardModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressSpinnerModule,
    NumberFieldComponent,
  ],
  templateUrl: './setup.component.html',
  styleUrl: './setup.component.css',
})
export class SetupComponent implements OnInit {
  private readonly bridge = inject(CommandBridge);
  private readonly notification = inject(NotificationService);
  private readonly router = inject(Router);
  private readonly destroyRef = inject(DestroyRef);

  readonly draft = signal<ConfigDraft | null>(null);
  readonly config = computed(() => this.draft()?.config ?? null);
  readonly canSave = computed(() => {
    const draft = this.draft();
    return draft !== null && canSave(draft);
  });
  readonly configSaved = signal(false);
  readonly configSaving = signal(false);
  readonly configError = signal<string | null>(null);
  /** Why the configuration could not be read: shown where the form would be. */
  readonly loadError = signal<string | null>(null);
  readonly credsExists = signal(false);
  readonly tavoDataPath = signal('');
  readonly prerequisites = signal<PrerequisiteStatus[]>([]);
  readonly installablePrereqs = signal<PrerequisiteStatus[]>([]);
  readonly installing = signal(false);
  readonly installProgress = signal<InstallProgress | null>(null);
  readonly installResults = signal<InstallResult[]>([]);
  readonly detectionResult = signal<DetectionResult | null>(null);
  readonly setupInProgress = signal(false);
  readonly setupComplete = signal(false);
  readonly tlsStatus = signal<TlsStatus | null>(null);
  readonly adopting = signal(false);
  /** The mismatch choices are being saved: "Apply & Continue" once only. */
  readonly applying = signal(false);
  readonly mismatchError = signal<string | null>(null);
  readonly configMismatches = signal<MismatchRow[]>([]);
  readonly steps = signal<SetupStep[]>(initialSteps());

  readonly installableNames = computed(() => installableNames(this.installablePrereqs()));
  readonly allPrerequisitesMet = computed(() => allPrerequisitesMet(this.prerequisites()));
  readonly progressPercent = computed(() => progressPercent(this.steps()));
  readonly subtitle = computed(() => subtitleText(this.config(), this.loadError() !== null));
  readonly httpsShortfall = computed(() => httpsShortfall(this.steps()));
  readonly mysqlSummary = computed(() => {
    const config = this.config();
    return config === null ? '' : mysqlSummary(config);
  });
  readonly progressIcon = progressIcon;
  readonly progressIndeterminate = progressIndeterminate;
  readonly prerequisiteStateText = prerequisiteStateText;
  readonly installedText = installedText;
  readonly installHint = INSTALL_HINT;
  readonly fieldText = fieldText;
  readonly fieldMessage = fieldMessage;

  ngOnInit(): void {
    void this.open();
  }

  // --- opening

  async open(): Promise<void> {
    try {
      this.take(await this.bridge.invoke('get_config'));
    } catch (error) {
      this.loadError.set(errorText(error));
      return;
    }
    try {
      await this.checkCredentials();
      await this.autoDetect();
    } catch {
      // The fields stay as far as they were filled. A Compose file that is not there yet (step 4
      // writes it) must not keep a stored password on the first page.
    }
    if (this.config()?.mysql_password) {
      this.configSaved.set(true);
      void this.loadPrerequisites();
    }
  }

  private async checkCredentials(): Promise<void> {
    this.credsExists.set((await this.bridge.invokeSilent('check_credentials_file')).exists);
  }

  private async autoDetect(): Promise<void> {
    const detection = await this.bridge.invokeSilent('detect_existing_setup');
    if (detection.compose_path && this.config()?.docker_compose_path === '') {
      this.patch({ docker_compose_path: detection.compose_path });
    }
    const composePath = this.config()?.docker_compose_path ?? '';
    if (composePath === '') {
      return;
    }
    const env = await this.bridge.invokeSilent('detect_environment', { composePath });
    this.editDraft((draft) => withChanges(draft, fillFromEnvironment(draft.config, env)));
  }

  // --- the form

  /** Shows `config` as stored. */
  private take(config: CorlenConfig): void {
    this.draft.set(draftOf(config));
    this.tavoDataPath.set(config.tavo_data_path ?? '');
  }

  private editDraft(change: (draft: ConfigDraft) => ConfigDraft): void {
    this.draft.update((draft) => draft && change(draft));
  }

  private patch(changes: Partial<CorlenConfig>): void {
    this.editDraft((draft) => withChanges(draft, changes));
  }

  setText(key: Exclude<ConfigTextKey, 'hospital_code'>, event: Event): void {
    const value = (event.target as HTMLInputElement).value;
    this.editDraft((draft) => withText(draft, key, value));
  }

  setPort(text: string): void {
    this.editDraft((draft) => withPortText(draft, text));
  }

  setDataPath(path: string): void {
    this.tavoDataPath.set(path);
    this.patch({ tavo_data_path: path === '' ? null : path });
  }

  async browseCompose(): Promise<void> {
    const path = await openFileDialog('Select docker-compose.yml', [
      { name: 'Docker Compose', extensions: ['yml', 'yaml'] },
    ]);
    if (path !== null) {
      this.patch({ docker_compose_path: path });
    }
  }

  async browseDataDir(): Promise<void> {
    const path = await openFolderDialog('Select Tavo Data Directory');
    if (path !== null) {
      this.setDataPath(path);
    }
  }

  async importCredentials(): Promise<void> {
    if (!(await chooseAndImportCredentials(this.bridge))) {
      return;
    }
    this.credsExists.set(true);
    this.notification.success('Credentials file imported');
    await takeImportedKeyPath(this.bridge, (change) => this.editDraft(change));
  }

  async saveAndContinue(): Promise<void> {
    const draft = this.draft();
    if (draft === null || !canSave(draft)) {
      return;
    }
    if (draft.config.mysql_password === '') {
      this.configError.set('MySQL password is required.');
      return;
    }
    this.configError.set(null);
    this.configSaving.set(true);
    try {
      const prepared = await this.save(draft);
      this.configSaved.set(true);
      // On a new machine the line saying how the folder was prepared says more than "saved".
      this.notification.success(prepared ?? 'Configuration saved');
      void this.loadPrerequisites();
    } catch (error) {
      this.configError.set(errorText(error));
    }
    this.configSaving.set(false);
  }

  edit(): void {
    this.configSaved.set(false);
  }

  /**
   * Saves `config` (the draft's edits unless given) and shows what is stored then; answers the
   * line saying how the configuration folder was prepared, if it was.
   */
  private async save(draft: ConfigDraft, config?: CorlenConfig): Promise<string | null> {
    const saved = await saveDraft(this.bridge, draft, config);
    this.take(saved.draft.config);
    return saved.prepared;
  }

  // --- prerequisites

  async loadPrerequisites(): Promise<void> {
    try {
      const [prerequisites, detection] = await Promise.all([
        this.bridge.invoke('check_prerequisites'),
        this.bridge.invoke('detect_existing_setup'),
      ]);
      this.prerequisites.set(prerequisites);
      this.installablePrereqs.set(installablePrereqs(prerequisites));
      this.detectionResult.set(detection);
    } catch {
      // All three stay as they were; the bridge has shown the failure.
    }
  }

  async installMissing(): Promise<void> {
    const software = this.installablePrereqs().map((entry) => entry.name);
    if (software.length === 0) {
      return;
    }
    this.installing.set(true);
    this.installProgress.set(null);
    this.installResults.set([]);
    const stop = listenUntilDestroyed<InstallProgress>(
      INSTALL_PROGRESS_EVENT,
      (progress) => this.installProgress.set(progress),
      this.destroyRef,
    );
    try {
      const results = await this.bridge.invoke('install_prerequisites', { software });
      this.installResults.set(results);
      await this.loadPrerequisites();
      const failure = installFailure(results);
      if (failure === null) {
        this.notification.success('All prerequisites installed successfully');
      } else {
        this.notification.error(failure);
      }
    } catch (error) {
      this.notification.error(errorText(error) || 'Installation failed');
    }
    stop();
    this.installing.set(false);
  }

  // --- adoption

  async adoptExisting(): Promise<void> {
    this.adopting.set(true);
    this.mismatchError.set(null);
    this.configMismatches.set([]);
    try {
      const result = await this.bridge.invoke('apply_detected_environment', this.composePathArgs());
      this.take(await this.bridge.invoke('get_config'));
      const hospital = result.mismatches.find((mismatch) => mismatch.field === 'hospital_code');
      const rows = mismatchRows(result.mismatches);
      if (hospital) {
        this.mismatchError.set(hospitalMismatchText(hospital));
      } else if (rows.length > 0) {
        this.configMismatches.set(rows);
      } else {
        void this.continueAdoption();
      }
    } catch (error) {
      this.notification.error(`Detection failed: ${errorText(error)}`);
    }
    this.adopting.set(false);
  }

  choose(index: number, choice: MismatchChoice): void {
    this.configMismatches.update((rows) =>
      rows.map((row, i) => (i === index ? { ...row, choice } : row)),
    );
  }

  async applyAndContinue(): Promise<void> {
    const draft = this.draft();
    if (draft === null || this.applying()) {
      return;
    }
    const rows = this.configMismatches();
    this.applying.set(true);
    try {
      let password: string | null = null;
      if (needsDetectedPassword(rows)) {
        const env = await this.bridge.invoke('detect_environment', this.composePathArgs());
        password = env.database?.password ?? null;
      }
      await this.save(draft, applyChoices(draft.config, rows, password));
    } catch (error) {
      this.notification.error(`Failed to save config: ${errorText(error)}`);
      this.applying.set(false);
      return;
    }
    this.configMismatches.set([]);
    this.applying.set(false);
    void this.continueAdoption();
  }

  private composePathArgs(): { composePath?: string } {
    const composePath = this.config()?.docker_compose_path ?? '';
    return composePath === '' ? {} : { composePath };
  }

  private async continueAdoption(): Promise<void> {
    this.steps.update((steps) => withCompleted(steps, ADOPTED_STEPS));
    this.notification.success('Adopting existing setup — skipping pull/update steps');
    await this.startSetup();
  }

  freshInstall(): void {
    this.detectionResult.set(null);
    this.notification.warning(FRESH_INSTALL_WARNING);
  }

  // --- the steps

  async startSetup(): Promise<void> {
    // One run at a time: a second would run the same steps side by side.
    if (this.setupInProgress()) {
      return;
    }
    this.setupInProgress.set(true);
    for (const index of stepsToRun(this.steps())) {
      this.steps.update((steps) => withStatus(steps, index, 'in_progress'));
      let answer: string | null;
      try {
        answer = await this.bridge.invoke(this.steps()[index].command);
      } catch (error) {
        this.steps.update((steps) => withStatus(steps, index, 'error', errorText(error)));
        this.setupInProgress.set(false);
        return;
      }
      this.steps.update((steps) => withStatus(steps, index, 'completed', stepWarning(answer)));
    }
    this.setupComplete.set(true);
    this.setupInProgress.set(false);
    try {
      this.tlsStatus.set(await this.bridge.invokeSilent('get_tls_status'));
    } catch {
      this.tlsStatus.set(null);
    }
    this.notification.success('Setup completed successfully!');
  }

  // --- the action row

  async cancel(): Promise<void> {
    if (this.setupInProgress() && !(await confirmDialog(CANCEL_QUESTION))) {
      return;
    }
    void this.router.navigate(['/dashboard']);
  }

  viewLogs(): void {
    void this.router.navigate(['/services']);
    this.notification.success('Use the Services page to view container logs');
  }

  finish(): void {
    void this.router.navigate(['/dashboard']);
  }

  // --- HTTPS

  downloadClientScript(): Promise<void> {
    return downloadClientSetupScript(this.bridge, this.notification, 'Setup script downloaded');
  }

  copyNginxConfig(): Promise<void> {
    return copyNginxHttpsConfig(this.bridge, this.notification);
  }
}
