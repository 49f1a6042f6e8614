import { describe, expect, it } from 'vitest';

import { ServiceInfo } from './commands/services';
import { runningCount, serviceControlName } from './service-control';

const service = (name: string, container_name: string, status: ServiceInfo['status'] = 'running'): ServiceInfo => ({
  name,
  container_name,
  image: '',
  status,
  health: null,
  ports: [],
  uptime: null,
  health_response_ms: null,
});

describe('serviceControlName', () => {
  it.each([
    [service('Brask (Backend)', 'backend'), 'backend'],
    [service('tavo-brask', 'PID:4242'), 'tavo-brask'],
    [service('tavo-wexa', ''), 'tavo-wexa'],
  ])('%j is named %s', (row, name) => expect(serviceControlName(row)).toBe(name));

  it('counts the running ones', () => {
    expect(runningCount([service('a', 'a'), service('b', 'b', 'stopped'), service('c', 'c', 'starting')])).toBe(1);
  });
});
