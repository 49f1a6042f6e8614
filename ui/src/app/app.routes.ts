import { Routes } from '@angular/router';

// One row per screen, each loaded when first shown.
export const routes: Routes = [
  { path: '', pathMatch: 'full', redirectTo: 'dashboard' },
  {
    path: 'dashboard',
    loadComponent: () =>
      import('./screens/dashboard/dashboard.component').then((m) => m.DashboardComponent),
  },
  {
    path: 'services',
    loadComponent: () =>
      import('./screens/services/services.component').then((m) => m.ServicesComponent),
  },
  {
    path: 'logs',
    loadComponent: () => import('./screens/logs/logs.component').then((m) => m.LogsComponent),
  },
  {
    path: 'backups',
    loadComponent: () =>
      import('./screens/backups/backups.component').then((m) => m.BackupsComponent),
  },
  {
    path: 'alerts',
    loadComponent: () => import('./screens/alerts/alerts.component').then((m) => m.AlertsComponent),
  },
  {
    path: 'inbox',
    loadComponent: () => import('./screens/inbox/inbox.component').then((m) => m.InboxComponent),
  },
  {
    path: 'updates',
    loadComponent: () =>
      import('./screens/updates/updates.component').then((m) => m.UpdatesComponent),
  },
  {
    path: 'remote-shell',
    loadComponent: () =>
      import('./screens/remote-shell/remote-shell.component').then((m) => m.RemoteShellComponent),
  },
  {
    path: 'settings',
    loadComponent: () =>
      import('./screens/settings/settings.component').then((m) => m.SettingsComponent),
  },
  {
    path: 'setup',
    loadComponent: () => import('./screens/setup/setup.component').then((m) => m.SetupComponent),
  },
  {
    path: 'compose',
    loadComponent: () => import('./screens/compose/compose.component').then((m) => m.ComposeComponent),
  },
];
