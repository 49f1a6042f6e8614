import { ChangeDetectionStrategy, Component, OnInit, computed, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCardModule } from '@angular/material/card';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatIconModule } from '@angular/material/icon';
import { MatMenuModule } from '@angular/material/menu';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { MatSelectModule } from '@angular/material/select';
import { MatTableModule } from '@angular/material/table';
import { RouterLink } from '@angular/router';

import { CommandBridge } from '../../core/command-bridge.service';
import { ImageRegistry, ServiceInfo } from '../../core/commands/services';
import { errorText } from '../../core/native';
import { NotificationService } from '../../core/notification.service';
import { runningCount, serviceControlName } from '../../core/service-control';
import { LOG_PERIODS, LogPeriod, buildLogArgs, shortenImage } from './service-rows';

type Action = 'start_service' | 'stop_service' | 'restart_service';

const NOTICES: Record<Action, string> = {
  start_service: 'Started',
  stop_service: 'Stopped',
  restart_service: 'Restarted',
};

/** What a row says while its action runs: a stop can take the engine's whole stop time-out. */
const WORKING: Record<Action, string> = {
  start_service: 'Starting...',
  stop_service: 'Stopping...',
  restart_service: 'Restarting...',
};

/** The deployment's services: their state, start, stop and restart, and one service's log. */
@Component({
  selector: 'app-services',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [
    MatButtonModule,
    MatCardModule,
    MatFormFieldModule,
    MatIconModule,
    MatMenuModule,
    MatProgressSpinnerModule,
    MatSelectModule,
    MatTableModule,
    RouterLink,
  ],
  templateUrl: './services.component.html',
  styleUrl: './services.component.css',
})
export class ServicesComponent implements OnInit {
  private readonly bridge = inject(CommandBridge);
  private readonly notification = inject(NotificationService);

  readonly displayedColumns = ['name', 'image', 'status', 'health', 'ports', 'uptime', 'actions'];
  readonly periods = LOG_PERIODS;
  readonly shortenImage = shortenImage;
  readonly controlName = serviceControlName;
  readonly workingText = WORKING;

  readonly services = signal<ServiceInfo[]>([]);
  /** Where the product's images come from; null until the program has said (images show whole). */
  readonly registry = signal<ImageRegistry | null>(null);
  /** The action running on a row, by the row's control name, until the list after it has loaded. */
  readonly working = signal<ReadonlyMap<string, Action>>(new Map());
  readonly loading = signal(true);
  /** Why the last load failed: the empty page says it rather than guess at Docker. */
  readonly loadError = signal<string | null>(null);
  readonly logContainer = signal<string | null>(null);
  readonly logOutput = signal('');
  readonly logsLoading = signal(false);
  readonly logTimeFilter = signal<LogPeriod>('tail');
  readonly runningCount = computed(() => runningCount(this.services()));
  private logRequest = 0;

  ngOnInit(): void {
    void this.loadServices();
    void this.bridge.invokeSilent('get_image_registry').then(
      (registry) => this.registry.set(registry),
      () => undefined,
    );
  }

  /** True when the list loaded; a failed load keeps the list shown. */
  async loadServices(): Promise<boolean> {
    this.loading.set(true);
    try {
      this.services.set(await this.bridge.invoke('get_services'));
      this.loadError.set(null);
      return true;
    } catch (error) {
      this.loadError.set(errorText(error));
      return false;
    } finally {
      this.loading.set(false);
    }
  }

  async refresh(): Promise<void> {
    if (await this.loadServices()) {
      this.notification.success('Services refreshed');
    }
  }

  async act(action: Action, service: ServiceInfo): Promise<void> {
    const name = serviceControlName(service);
    this.markWorking([name], action);
    try {
      try {
        await this.bridge.invoke(action, { name });
      } catch {
        return; // the bridge showed it; the list stays as it is
      }
      this.notification.success(`${NOTICES[action]} ${name}`);
      await this.loadServices();
    } finally {
      this.markWorking([name], null);
    }
  }

  /** Starts what is not running, one after the other, and counts the starts that succeeded. */
  async startAll(): Promise<void> {
    const stopped = this.services().filter((service) => service.status !== 'running');
    const names = stopped.map(serviceControlName);
    let started = 0;
    try {
      for (const name of names) {
        this.markWorking([name], 'start_service');
        try {
          await this.bridge.invoke('start_service', { name });
          started += 1;
        } catch {
          // The bridge showed it; the others still start.
        }
      }
      this.notification.success(`Started ${started} services`);
      await this.loadServices();
    } finally {
      this.markWorking(names, null);
    }
  }

  private markWorking(names: readonly string[], action: Action | null): void {
    const next = new Map(this.working());
    for (const name of names) {
      if (action === null) {
        next.delete(name);
      } else {
        next.set(name, action);
      }
    }
    this.working.set(next);
  }

  async viewLogs(service: ServiceInfo): Promise<void> {
    const name = serviceControlName(service);
    this.logContainer.set(name);
    this.logTimeFilter.set('tail');
    this.logOutput.set('');
    await this.readLog(name, `Failed to fetch logs for ${name}.`);
  }

  async refreshLogs(): Promise<void> {
    const name = this.logContainer();
    if (name !== null) {
      await this.readLog(name, 'Failed to refresh logs.');
    }
  }

  onPeriodChange(period: LogPeriod): void {
    this.logTimeFilter.set(period);
    void this.refreshLogs();
  }

  closeLogs(): void {
    this.logContainer.set(null);
    this.logOutput.set('');
  }

  // Only the newest read shows: an older answer, for another service or period, arrives too late.
  private async readLog(name: string, failure: string): Promise<void> {
    const request = ++this.logRequest;
    this.logsLoading.set(true);
    let output: string;
    try {
      output = await this.bridge.invoke(
        'get_container_logs',
        buildLogArgs(name, this.logTimeFilter(), Date.now()),
      );
    } catch {
      output = failure;
    }
    if (request === this.logRequest) {
      this.logOutput.set(this.logContainer() === name ? output : '');
      this.logsLoading.set(false);
    }
  }
}
