import { afterEach, describe, expect, test, vi } from 'vitest';
import { fetchStartupVolumes, STARTUP_WAIT_MS, takeStartupVolumes } from './startup';

afterEach(() => {
  delete window.__VARNHOLME__;
  vi.useRealTimers();
});

// The page's first render waits on these; a bridge that fails or never answers must not keep the
// window blank.
describe('the folders fetched before the first render (bridge mocked)', () => {
  const volume = { id: 3, root_path: '/data', label: 'data', last_scan_at: null, has_index: false };
  const bridge = (invoke: () => Promise<unknown>) => {
    window.__VARNHOLME__ = { invoke, listen: () => Promise.resolve(() => {}) };
  };

  test.each([
    ['answered', () => Promise.resolve([volume]), [volume]],
    ['refused', () => Promise.reject(new Error('the registry could not be read')), null],
  ])('%s: taken once, then null', async (_, invoke, expected) => {
    bridge(invoke);
    await fetchStartupVolumes();
    expect(takeStartupVolumes()).toEqual(expected);
    expect(takeStartupVolumes()).toBeNull();
  });

  test('no answer: the render goes on after the wait', async () => {
    vi.useFakeTimers();
    bridge(() => new Promise(() => {}));
    let done = false;
    const fetching = fetchStartupVolumes().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(STARTUP_WAIT_MS - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await fetching;
    expect(takeStartupVolumes()).toBeNull();
  });
});
