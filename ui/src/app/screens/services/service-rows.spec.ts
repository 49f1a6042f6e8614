import { describe, expect, it } from 'vitest';

import { buildLogArgs, shortenImage } from './service-rows';

describe('shortenImage', () => {
  const product = { registry: 'europe-west1-docker.pkg.dev/tavo-418093', container_registry: 'gcr.io/tavo-418093' };
  it.each([
    ['europe-west1-docker.pkg.dev/tavo-418093/tavo-brask:1.4.2', 'tavo-brask:1.4.2'],
    ['europe-west1-docker.pkg.dev/tavo-418093/tavo/tavo-brask:1.4.2', 'tavo-brask:1.4.2'],
    ['europe-west1-docker.pkg.dev/tavo-418093/a/b/c:1', 'b/c:1'],
    ['gcr.io/tavo-418093/tavo-pacs:2.0', 'tavo-pacs:2.0'],
    ['gcr.io/tavo-418093/tavo/tavo-pacs:2.0', 'tavo/tavo-pacs:2.0'],
    ['gcr.io/other-project/tavo-pacs:2.0', 'gcr.io/other-project/tavo-pacs:2.0'],
    ['mysql:8.0', 'mysql:8.0'],
    ['rabbitmq:3.12-management', 'rabbitmq:3.12-management'],
    ['docker.io/library/nginx:1', 'docker.io/library/nginx:1'],
    ['other.example/europe-west1-docker.pkg.dev/tavo-418093/x:1', 'other.example/europe-west1-docker.pkg.dev/tavo-418093/x:1'],
    ['other.example/gcr.io/tavo-418093/x:1', 'other.example/gcr.io/tavo-418093/x:1'],
  ])('%s shows as %s', (image, shown) => expect(shortenImage(image, product)).toBe(shown));

  it('takes the registry the program names, and shortens nothing before it is known', () => {
    const elsewhere = { registry: 'registry.local:5000/tavo', container_registry: null };
    expect(shortenImage('registry.local:5000/tavo/tavo-brask:1.0', elsewhere)).toBe('tavo-brask:1.0');
    expect(shortenImage('europe-west1-docker.pkg.dev/tavo-418093/tavo-brask:1.0', elsewhere)).toBe(
      'europe-west1-docker.pkg.dev/tavo-418093/tavo-brask:1.0',
    );
    expect(shortenImage('europe-west1-docker.pkg.dev/tavo-418093/tavo-brask:1.0', null)).toBe(
      'europe-west1-docker.pkg.dev/tavo-418093/tavo-brask:1.0',
    );
  });
});

describe('buildLogArgs', () => {
  const noon = Date.parse('2025-03-04T12:00:00.750Z');
  it('asks for the last 200 lines, or every line of a period', () => {
    expect(buildLogArgs('backend', 'tail', noon)).toEqual({ containerName: 'backend', tail: 200 });
    expect(buildLogArgs('backend', '6h', noon)).toEqual({
      containerName: 'backend',
      tail: 0,
      since: Date.parse('2025-03-04T06:00:00Z') / 1000,
    });
  });

  it.each([
    ['1h', 3600],
    ['24h', 86400],
    ['3d', 259200],
    ['7d', 604800],
  ] as const)('%s reaches back %d s', (period, seconds) =>
    expect(buildLogArgs('x', period, noon).since).toBe(Math.floor(noon / 1000) - seconds),
  );
});
