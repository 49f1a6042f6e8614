import { DatePipe } from '@angular/common';
import { ChangeDetectionStrategy, Component, OnInit, WritableSignal, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCardModule } from '@angular/material/card';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';

import { CommandBridge } from '../../core/command-bridge.service';
import { errorText } from '../../core/native';
import { NotificationService } from '../../core/notification.service';
import {
  CorlenUpdateInfo,
  DockerUpdateResult,
  ServiceUpdateInfo,
  UpdateRecord,
  countUpdates,
  megabytes,
  shortImage,
} from './update-records';

export const INSTALL_QUESTION =
  'This will download and install the update. The application will restart. Continue?';

/** The program's own update, the services' image updates and their history. */
@Component({
  selector: 'app-updates',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [DatePipe, MatButtonModule, MatCardModule, MatIconModule, MatProgressSpinnerModule],
  templateUrl: './updates.component.html',
  styleUrl: './updates.component.css',
})
export class UpdatesComponent implements OnInit {
  private readonly bridge = inject(CommandBridge);
  readonly notification = inject(NotificationService);

  readonly shortImage = shortImage;
  readonly megabytes = megabytes;

  readonly corlenInfo = signal<CorlenUpdateInfo | null>(null);
  readonly corlenError = signal<string | null>(null);
  readonly services = signal<ServiceUpdateInfo[]>([]);
  readonly servicesError = signal<string | null>(null);
  readonly history = signal<UpdateRecord[]>([]);

  readonly checking = signal(false);
  readonly checkingCorlen = signal(false);
  readonly checkingServices = signal(false);
  readonly loadingHistory = signal(false);
  readonly downloading = signal(false);
  readonly installing = signal(false);
  /** The service whose update, rollback or JAR download runs (one per kind). */
  readonly updatingService = signal<string | null>(null);
  readonly rollingBackService = signal<string | null>(null);
  readonly downloadingJar = signal<string | null>(null);

  ngOnInit(): void {
    void this.checkAll();
    void this.loadHistory();
  }

  async checkAll(): Promise<void> {
    this.checking.set(true);
    await Promise.all([this.checkCorlen(), this.checkServices()]);
    this.checking.set(false);
    const count = countUpdates(this.corlenInfo(), this.services());
    if (count > 0) {
      this.notification.success(`${count} update(s) available`);
    }
  }

  async checkCorlen(): Promise<void> {
    this.checkingCorlen.set(true);
    this.corlenError.set(null);
    try {
      this.corlenInfo.set(await this.bridge.invokeSilent('check_corlen_update'));
    } catch (error) {
      this.corlenError.set(errorText(error));
    }
    this.checkingCorlen.set(false);
  }

  async checkServices(): Promise<void> {
    this.checkingServices.set(true);
    this.servicesError.set(null);
    try {
      this.services.set(await this.bridge.invokeSilent('check_service_updates'));
    } catch (error) {
      this.servicesError.set(errorText(error));
    }
    this.checkingServices.set(false);
  }

  async loadHistory(): Promise<void> {
    this.loadingHistory.set(true);
    try {
      this.history.set(await this.bridge.invokeSilent('get_update_history'));
    } catch {
      // The list shown stays.
    }
    this.loadingHistory.set(false);
  }

  async download(): Promise<void> {
    this.downloading.set(true);
    try {
      const result = await this.bridge.invoke('download_corlen_update');
      this.notification.success(`Update downloaded (${megabytes(result.size_mb)} MB)`);
    } catch {
      // The bridge has shown it.
    }
    this.downloading.set(false);
  }

  async downloadAndInstall(): Promise<void> {
    if (!window.confirm(INSTALL_QUESTION)) {
      return;
    }
    this.installing.set(true);
    try {
      const text = await this.bridge.invoke('download_and_install_corlen_update');
      this.notification.success(text || 'Update installed. Restarting...');
    } catch {
      // The bridge has shown it.
    }
    this.installing.set(false);
  }

  updateService(entry: ServiceUpdateInfo): Promise<void> {
    return this.changeImage(this.updatingService, entry.service, () =>
      this.bridge.invoke('update_docker_service', {
        serviceName: entry.service,
        newTag: entry.latest_tag,
      }),
    );
  }

  rollbackService(entry: ServiceUpdateInfo): Promise<void> {
    return this.changeImage(this.rollingBackService, entry.service, () =>
      this.bridge.invoke('rollback_docker_service', { serviceName: entry.service }),
    );
  }

  async downloadJar(entry: ServiceUpdateInfo): Promise<void> {
    this.downloadingJar.set(entry.service);
    try {
      const result = await this.bridge.invoke('download_service_jar', {
        serviceName: entry.service,
        version: entry.latest_version,
      });
      this.notification.success(`${entry.service} JAR downloaded (${megabytes(result.size_mb)} MB)`);
    } catch {
      // The bridge has shown it.
    }
    this.release(this.downloadingJar, entry.service);
  }

  /** Update and rollback of one service, or the other running, block both of its buttons. */
  imageBusy(service: string): boolean {
    return this.updatingService() === service || this.rollingBackService() === service;
  }

  private async changeImage(
    mark: WritableSignal<string | null>,
    service: string,
    run: () => Promise<DockerUpdateResult>,
  ): Promise<void> {
    mark.set(service);
    let result: DockerUpdateResult;
    try {
      result = await run();
    } catch {
      this.release(mark, service);
      return;
    }
    this.release(mark, service);
    // A service that did not come up was rolled back: a warning, not a failure.
    if (result.success) {
      this.notification.success(result.message);
    } else {
      this.notification.warning(result.message);
    }
    await this.checkServices();
    await this.loadHistory();
  }

  /** Clears `mark` unless a later start of its kind took it over. */
  private release(mark: WritableSignal<string | null>, service: string): void {
    if (mark() === service) {
      mark.set(null);
    }
  }
}
