import {
  ChangeDetectionStrategy,
  Component,
  OnDestroy,
  OnInit,
  computed,
  signal,
} from '@angular/core';
import { MatIconModule } from '@angular/material/icon';
import { RouterLink, RouterLinkActive, RouterOutlet } from '@angular/router';
import { Subscription, interval } from 'rxjs';

import packageJson from '../../package.json';
import type { Icon } from './core/icons';
import { nativeInterface, setWindowTitle } from './core/native';

interface NavEntry {
  label: string;
  icon: string;
  route: string;
  badge?: boolean;
}

interface NavSection {
  heading: string;
  entries: NavEntry[];
}

export const UNREAD_REFRESH_MS = 60_000;

export const NAV_SECTIONS: readonly NavSection[] = [
  {
    heading: 'Menu',
    entries: [
      { label: 'Dashboard', icon: 'grid_view' satisfies Icon, route: '/dashboard' },
      { label: 'Services', icon: 'dns' satisfies Icon, route: '/services' },
      { label: 'Logs', icon: 'description' satisfies Icon, route: '/logs' },
      { label: 'Backups', icon: 'backup' satisfies Icon, route: '/backups' },
      { label: 'Alerts', icon: 'notifications_none' satisfies Icon, route: '/alerts' },
      { label: 'Inbox', icon: 'mail' satisfies Icon, route: '/inbox', badge: true },
      { label: 'Updates', icon: 'system_update' satisfies Icon, route: '/updates' },
    ],
  },
  {
    heading: 'System',
    entries: [
      { label: 'Settings', icon: 'tune' satisfies Icon, route: '/settings' },
      { label: 'Compose', icon: 'description' satisfies Icon, route: '/compose' },
      { label: 'Setup', icon: 'build' satisfies Icon, route: '/setup' },
      { label: 'Shell', icon: 'terminal' satisfies Icon, route: '/remote-shell' },
    ],
  },
];

/** The frame of the interface: side navigation, brand line, unread badge and window title. */
@Component({
  selector: 'app-root',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [RouterOutlet, RouterLink, RouterLinkActive, MatIconModule],
  templateUrl: './app-shell.component.html',
  styleUrl: './app-shell.component.css',
})
export class AppShellComponent implements OnInit, OnDestroy {
  readonly version: string = packageJson.version;
  readonly sections = NAV_SECTIONS;
  readonly hospitalCode = signal('');
  readonly unreadCount = signal(0);
  readonly badgeText = computed(() => (this.unreadCount() > 99 ? '99+' : String(this.unreadCount())));
  private badgeTimer?: Subscription;

  ngOnInit(): void {
    void this.loadHospitalCode();
    void this.loadUnreadCount();
    this.badgeTimer = interval(UNREAD_REFRESH_MS).subscribe(() => void this.loadUnreadCount());
  }

  ngOnDestroy(): void {
    this.badgeTimer?.unsubscribe();
  }

  // Start-up calls go to the window directly: a failure shows nothing and keeps the fallbacks.
  private async loadHospitalCode(): Promise<void> {
    try {
      const config = (await nativeInterface().invoke('get_config', {})) as {
        hospital_code?: unknown;
      } | null;
      const code = typeof config?.hospital_code === 'string' ? config.hospital_code : '';
      if (code !== '') {
        this.hospitalCode.set(code);
        await setWindowTitle(`Tavo Corlen — ${code}`);
      }
    } catch {
      // The brand line and the title keep their fallbacks.
    }
  }

  private async loadUnreadCount(): Promise<void> {
    try {
      const count = await nativeInterface().invoke('get_unread_count', {});
      if (typeof count === 'number') {
        this.unreadCount.set(count);
      }
    } catch {
      // The badge keeps its last value.
    }
  }
}
