import { ChangeDetectionStrategy, Component, OnInit, computed, inject, signal } from '@angular/core';
import { MatButtonModule } from '@angular/material/button';
import { MatCardModule } from '@angular/material/card';
import { MatIconModule } from '@angular/material/icon';
import { MatProgressSpinnerModule } from '@angular/material/progress-spinner';

import { CommandBridge } from '../../core/command-bridge.service';
import { localTime } from '../../core/local-time';
import { LoadedList } from '../../core/loaded-list';
import { NotificationService } from '../../core/notification.service';
import { Alert, alertCounts, severityLook, sortAlerts } from './alert-records';

/** The hospital's alerts from the cloud, most severe and newest first, and their acknowledgement. */
@Component({
  selector: 'app-alerts',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatButtonModule, MatCardModule, MatIconModule, MatProgressSpinnerModule],
  templateUrl: './alerts.component.html',
  styleUrl: './alerts.component.css',
})
export class AlertsComponent implements OnInit {
  private readonly bridge = inject(CommandBridge);
  readonly notification = inject(NotificationService);

  readonly severityLook = severityLook;
  readonly localTime = localTime;

  private readonly list = new LoadedList(async () => sortAlerts(await this.bridge.invoke('get_alerts')));
  readonly alerts = this.list.items;
  readonly loading = this.list.loading;
  readonly loadError = this.list.error;
  /** Ids whose acknowledgement is under way. */
  readonly acknowledging = signal<ReadonlySet<string>>(new Set());
  readonly acknowledgingAll = signal(false);

  readonly counts = computed(() => alertCounts(this.alerts()));

  ngOnInit(): void {
    void this.load();
  }

  load(): Promise<void> {
    return this.list.load();
  }

  async acknowledgeOne(alert: Alert): Promise<void> {
    if (await this.acknowledge(alert)) {
      this.notification.success('Alert acknowledged');
    }
  }

  async acknowledgeAll(): Promise<void> {
    const open = this.alerts().filter((alert) => !alert.acknowledged);
    this.acknowledgingAll.set(true);
    let done = 0;
    for (const alert of open) {
      done += (await this.acknowledge(alert)) ? 1 : 0;
    }
    this.acknowledgingAll.set(false);
    // Only what the cloud now stores counts; a failure keeps the bridge's message in view.
    if (done === open.length) {
      this.notification.success(`Acknowledged ${done} alerts`);
    } else if (done > 0) {
      this.notification.warning(`Acknowledged ${done} alerts`);
    }
  }

  isAcknowledging(alert: Alert): boolean {
    return this.acknowledgingAll() || this.acknowledging().has(alert.id);
  }

  /** True once the cloud has it; the shown alert then changes without a reload. */
  private async acknowledge(alert: Alert): Promise<boolean> {
    this.acknowledging.update((ids) => new Set(ids).add(alert.id));
    try {
      await this.bridge.invoke('acknowledge_alert', { alertId: alert.id });
      const acknowledgedAt = new Date().toISOString();
      this.alerts.update((alerts) =>
        alerts.map((shown) =>
          shown.id === alert.id ? { ...shown, acknowledged: true, acknowledged_at: acknowledgedAt } : shown,
        ),
      );
      return true;
    } catch {
      return false;
    } finally {
      this.acknowledging.update((ids) => {
        const left = new Set(ids);
        left.delete(alert.id);
        return left;
      });
    }
  }
}
