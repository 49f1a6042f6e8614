import { Routes } from '@angular/router';

// One row per screen; a screen not built yet shows its placeholder until its folder lands.
const placeholder = (title: string) => ({
  loadComponent: () =>
    import('./screens/placeholder/placeholder.component').then((m) => m.PlaceholderComponent),
  data: { title },
});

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
  { path: 'backups', ...placeholder('Backups') },
  { path: 'alerts', ...placeholder('Alerts') },
  { path: 'inbox', ...placeholder('Inbox') },
  { path: 'updates', ...placeholder('Updates') },
  { path: 'remote-shell', ...placeholder('Remote Shell') },
  {
    path: 'settings',
    loadComponent: () =>
      import('./screens/settings/settings.component').then((m) => m.SettingsComponent),
  },
  { path: 'setup', ...placeholder('Setup') },
  { path: 'compose', ...placeholder('Compose') },
];
