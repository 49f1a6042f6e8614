import { Command, NoArgs } from './command';

/** An alert of the hospital as the cloud stores it; `severity` may hold words the screen does not know. */
export interface Alert {
  id: string;
  severity: string;
  category: string;
  title: string;
  message: string;
  acknowledged: boolean;
  created_at: string;
  acknowledged_at: string | null;
}

export interface AlertCommands {
  get_alerts: Command<NoArgs, Alert[]>;
  acknowledge_alert: Command<{ alertId: string }, null>;
}
