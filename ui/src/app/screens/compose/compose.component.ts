import { ChangeDetectionStrategy, Component, OnInit, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatExpansionModule } from '@angular/material/expansion';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatInputModule } from '@angular/material/input';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatSlideToggleModule } from '@angular/material/slide-toggle';
import { MatTabsModule } from '@angular/material/tabs';

import { CommandBridge } from '../../core/command-bridge.service';
import { NotificationService } from '../../core/notification.service';
import {
  EnvFileEntry,
  HOSPITAL_FIELDS,
  MODULE_LABELS,
  PREFIX_AND_DEPLOYMENT_FIELDS,
  TemplateVariables,
  allModules,
  assemblyMessage,
  populatedPrefixes,
  refusedMessage,
  startingVariables,
} from './compose-state';

/**
 * The editor of the deployment's Compose file and env files: assembled afresh from the hospital's
 * fragments on opening, filled with the template variables, edited by hand and saved (and
 * uploaded) on request. Nothing is kept when the screen closes.
 */
@Component({
  selector: 'app-compose',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatExpansionModule,
    MatFormFieldModule,
    MatIconModule,
    MatInputModule,
    MatProgressSpinnerModule,
    MatSlideToggleModule,
    MatTabsModule,
  ],
  templateUrl: './compose.component.html',
  styleUrl: './compose.component.css',
})
export class ComposeComponent implements OnInit {
  private readonly bridge = inject(CommandBridge);
  private readonly notification = inject(NotificationService);

  readonly hospitalFields = HOSPITAL_FIELDS;
  readonly otherFields = PREFIX_AND_DEPLOYMENT_FIELDS;
  readonly moduleLabels = MODULE_LABELS;

  readonly loading = signal(true);
  readonly applying = signal(false);
  readonly saving = signal(false);
  readonly uploading = signal(false);
  readonly composeContent = signal('');
  readonly filePath = signal('');
  readonly envDir = signal('');
  readonly envFiles = signal<EnvFileEntry[]>([]);
  readonly statusMessage = signal('');
  readonly fragmentsDownloaded = signal(false);
  readonly modules = signal(allModules());
  readonly variables = signal(startingVariables());

  async ngOnInit(): Promise<void> {
    try {
      await this.open();
    } catch {
      // A plain call's failure was shown by the bridge; a silent one ends the opening quietly.
    } finally {
      this.loading.set(false);
    }
  }

  private async open(): Promise<void> {
    const config = await this.bridge.invokeSilent('get_config');
    this.variables.update((variables) => ({
      ...variables,
      hospital_code: config.hospital_code ?? '',
      server_ip: config.server_ip ?? '',
      mysql_password: config.mysql_password ?? '',
    }));
    try {
      this.modules.set(await this.bridge.invoke('get_service_modules'));
    } catch {
      // Shown by the bridge; every module stays in.
    }
    const fragments = await this.bridge.invoke('download_compose_template');
    this.fragmentsDownloaded.set(fragments.downloaded.length > 0);
    this.composeContent.set(await this.bridge.invoke('assemble_compose_file', { modules: this.modules() }));
    this.statusMessage.set(assemblyMessage(fragments.downloaded.length, this.modules()));
    try {
      await this.bridge.invokeSilent('get_compose_content');
      this.filePath.set(config.docker_compose_path ?? '');
    } catch {
      // No Compose file yet: no path line.
    }
    const refused = [...fragments.refused];
    try {
      const env = await this.bridge.invoke('download_env_templates');
      this.envDir.set(env.env_dir);
      if (env.files_downloaded.length > 0) {
        this.statusMessage.update((text) => `${text} | ${env.files_downloaded.length} env files downloaded`);
      }
      refused.push(...env.files_refused);
    } catch {
      // Shown by the bridge; the files already on disk still open.
    }
    const warning = refusedMessage(refused);
    if (warning !== null) {
      this.notification.warning(warning);
    }
    this.envFiles.set(await this.bridge.invokeSilent('get_env_files'));
  }

  setVariable(key: keyof TemplateVariables, value: string): void {
    this.variables.update((variables) => ({ ...variables, [key]: value }));
  }

  setEnvContent(index: number, content: string): void {
    this.envFiles.update((files) => files.map((file, at) => (at === index ? { ...file, content } : file)));
  }

  populateDefaults(): void {
    this.variables.update(populatedPrefixes);
    this.notification.success('Barcode defaults populated');
  }

  async applyVariables(): Promise<void> {
    this.applying.set(true);
    try {
      const variables = this.variables();
      this.composeContent.set(
        await this.bridge.invoke('substitute_compose_variables', { content: this.composeContent(), variables }),
      );
      for (let index = 0; index < this.envFiles().length; index++) {
        const content = await this.bridge.invoke('substitute_compose_variables', {
          content: this.envFiles()[index].content,
          variables,
        });
        this.setEnvContent(index, content);
      }
      this.notification.success('Variables applied to all files');
    } catch {
      // Shown by the bridge; the files replaced so far stay replaced.
    } finally {
      this.applying.set(false);
    }
  }

  private async saveAll(): Promise<void> {
    this.filePath.set(await this.bridge.invoke('save_compose_content', { content: this.composeContent() }));
    for (const file of this.envFiles()) {
      await this.bridge.invoke('save_env_file', { name: file.name, content: file.content });
    }
  }

  async saveLocally(): Promise<void> {
    this.saving.set(true);
    try {
      await this.saveAll();
      this.notification.success('All files saved locally');
    } catch {
      // Shown by the bridge.
    } finally {
      this.saving.set(false);
    }
  }

  async saveAndUpload(): Promise<void> {
    this.uploading.set(true);
    try {
      await this.saveAll();
      await this.bridge.invoke('upload_compose_to_cloud');
      const env = await this.bridge.invoke('upload_env_files_to_cloud');
      this.notification.success(`Uploaded compose + ${env.files_uploaded.length} env files to cloud`);
    } catch {
      // Shown by the bridge; nothing is uploaded after a failed save.
    } finally {
      this.uploading.set(false);
    }
  }

  async reset(): Promise<void> {
    try {
      this.composeContent.set(await this.bridge.invoke('get_compose_content'));
      this.envFiles.set(await this.bridge.invokeSilent('get_env_files'));
      this.notification.success('All files reset from disk');
    } catch {
      // Shown by the bridge when the Compose file is missing; the texts stay as they were.
    }
  }
}
