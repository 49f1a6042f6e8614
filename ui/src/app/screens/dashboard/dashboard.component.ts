import {
  ChangeDetectionStrategy,
  Component,
  OnDestroy,
  OnInit,
  computed,
  inject,
  signal,
} from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCardModule } from '@angular/material/card';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';
import { RouterLink } from '@angular/router';
import { Subscription, interval } from 'rxjs';

import { CommandBridge } from '../../core/command-bridge.service';
import {
  NetworkStatus,
  ServiceInfo,
  SpeedTestResult,
  SystemInfo,
  TelemetrySnapshot,
} from '../../core/commands/services';
import type { Icon } from '../../core/icons';
import { runningCount, serviceControlName } from '../../core/service-control';
import {
  TileColour,
  cpuClass,
  diskClass,
  downloadClass,
  lastBackupAge,
  latencyClass,
  networkStatClass,
  networkStatValue,
  oneDecimal,
  ramClass,
  statusOfSpeedTest,
  uploadClass,
  whole,
} from './dashboard-figures';

export const DASHBOARD_REFRESH_MS = 30_000;
export const NETWORK_CHECK_MS = 60_000;
/** Rows of the Services card; more are behind "View all". */
export const SERVICE_ROWS = 8;

interface StatCard {
  icon: Icon;
  colour: TileColour;
  value: string;
  label: string;
}

/** The start screen: host load, services, daemon, network and last backup, and quick actions. */
@Component({
  selector: 'app-dashboard',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatCardModule, MatIconModule, MatProgressSpinnerModule, RouterLink],
  templateUrl: './dashboard.component.html',
  styleUrl: './dashboard.component.css',
})
export class DashboardComponent implements OnInit, OnDestroy {
  private readonly bridge = inject(CommandBridge);

  readonly placeholders = Array.from({ length: 6 }, (_, i) => i);
  readonly serviceRows = SERVICE_ROWS;
  readonly oneDecimal = oneDecimal;
  readonly whole = whole;
  readonly latencyClass = latencyClass;
  readonly downloadClass = downloadClass;
  readonly uploadClass = uploadClass;

  readonly systemInfo = signal<SystemInfo | null>(null);
  readonly telemetry = signal<TelemetrySnapshot | null>(null);
  readonly services = signal<ServiceInfo[]>([]);
  readonly daemonRunning = signal(false);
  readonly lastBackupTime = signal<string | null>(null);
  readonly networkStatus = signal<NetworkStatus | null>(null);
  readonly speedTestResult = signal<SpeedTestResult | null>(null);
  readonly speedTestRunning = signal(false);

  readonly runningCount = computed(() => runningCount(this.services()));
  readonly shownServices = computed(() => this.services().slice(0, SERVICE_ROWS));
  readonly statCards = computed<StatCard[]>(() => this.makeStatCards());

  private refreshSub?: Subscription;
  private networkSub?: Subscription;

  ngOnInit(): void {
    void this.loadFastData();
    void this.loadSlowData();
    void this.checkNetwork();
    this.refreshSub = interval(DASHBOARD_REFRESH_MS).subscribe(() => {
      void this.loadFastData();
      void this.loadSlowData();
    });
    this.networkSub = interval(NETWORK_CHECK_MS).subscribe(() => void this.checkNetwork());
  }

  ngOnDestroy(): void {
    this.refreshSub?.unsubscribe();
    this.networkSub?.unsubscribe();
  }

  // Reading calls are silent: a failed one keeps the value shown.
  async loadFastData(): Promise<void> {
    const [info, telemetry] = await Promise.allSettled([
      this.bridge.invokeSilent('get_system_info'),
      this.bridge.invokeSilent('get_telemetry_snapshot'),
    ]);
    if (info.status === 'fulfilled') {
      this.systemInfo.set(info.value);
    }
    if (telemetry.status === 'fulfilled') {
      this.telemetry.set(telemetry.value);
    }
  }

  async loadSlowData(): Promise<void> {
    const [services, daemon, history] = await Promise.allSettled([
      this.bridge.invokeSilent('get_services'),
      this.bridge.invokeSilent('get_daemon_status'),
      this.bridge.invokeSilent('get_backup_history'),
    ]);
    if (services.status === 'fulfilled') {
      this.services.set(services.value);
    }
    if (daemon.status === 'fulfilled') {
      this.daemonRunning.set(daemon.value.running);
    }
    if (history.status === 'fulfilled') {
      const age = lastBackupAge(history.value, Date.now());
      if (age !== null) {
        this.lastBackupTime.set(age);
      }
    }
  }

  async checkNetwork(): Promise<void> {
    try {
      this.networkStatus.set(await this.bridge.invokeSilent('check_network'));
    } catch {
      // The last status stays.
    }
  }

  async runSpeedTest(): Promise<void> {
    this.speedTestRunning.set(true);
    try {
      const result = await this.bridge.invoke('run_speed_test');
      this.speedTestResult.set(result);
      this.networkStatus.set(statusOfSpeedTest(result));
    } catch {
      // The bridge showed it; the previous result stays.
    } finally {
      this.speedTestRunning.set(false);
    }
  }

  async runBackup(): Promise<void> {
    try {
      await this.bridge.invoke('start_backup', { type: 'full' });
    } catch {
      // The bridge showed it.
    }
  }

  /** One service after the other, each named as its control takes it; failures do not stop it. */
  async restartServices(): Promise<void> {
    for (const service of this.services()) {
      try {
        await this.bridge.invoke('restart_service', { name: serviceControlName(service) });
      } catch {
        // The bridge showed it; the others still restart.
      }
    }
    await this.loadSlowData();
  }

  async syncConfig(): Promise<void> {
    try {
      await this.bridge.invoke('sync_config_to_cloud');
    } catch {
      // The bridge showed it.
    }
  }

  private makeStatCards(): StatCard[] {
    const info = this.systemInfo();
    const telemetry = this.telemetry();
    const network = this.networkStatus();
    const backup = this.lastBackupTime();
    const total = this.services().length;
    return [
      {
        icon: 'memory' satisfies Icon,
        colour: cpuClass(telemetry),
        value: `${telemetry ? whole(telemetry.cpu_percent) : ''}%`,
        label: `CPU (${info ? whole(info.cpu_cores) : ''} cores)`,
      },
      {
        icon: 'storage' satisfies Icon,
        colour: ramClass(telemetry, info),
        value: `${telemetry ? oneDecimal(telemetry.ram_gb) : ''} / ${info ? whole(info.total_ram_gb) : ''} GB`,
        label: 'RAM Usage',
      },
      {
        icon: 'hard_drive' satisfies Icon,
        colour: diskClass(telemetry),
        value: `${telemetry ? whole(telemetry.disk_percent) : ''}%`,
        label: `Disk (${info ? whole(info.disk_free_gb) : ''} GB free)`,
      },
      {
        icon: 'dns' satisfies Icon,
        colour: total > 0 ? 'green' : 'muted',
        value: `${this.runningCount()}/${total}`,
        label: 'Services Up',
      },
      {
        icon: 'router' satisfies Icon,
        colour: this.daemonRunning() ? 'green' : 'muted',
        value: this.daemonRunning() ? 'Online' : 'Offline',
        label: 'Daemon',
      },
      {
        icon: network?.connected ? 'wifi' satisfies Icon : 'wifi_off' satisfies Icon,
        colour: networkStatClass(network),
        value: networkStatValue(network),
        label: 'Network',
      },
      {
        icon: 'backup' satisfies Icon,
        colour: backup !== null ? 'green' : 'muted',
        value: backup ?? 'Never',
        label: 'Last Backup',
      },
    ];
  }
}
