import { ServiceInfo } from './commands/services';

/**
 * The name the service commands take for a listed service: its container in Docker mode; in
 * native mode, where `container_name` holds only "PID:{pid}" or nothing, its native service name.
 * A container's name is never empty and never holds a colon, so the row tells which it is.
 */
export function serviceControlName(service: ServiceInfo): string {
  const container = service.container_name;
  return container === '' || container.startsWith('PID:') ? service.name : container;
}

export function runningCount(services: readonly ServiceInfo[]): number {
  return services.filter((service) => service.status === 'running').length;
}
