import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, render } from '@testing-library/react';
import { announceIndexChanged } from '../lib/indexChanges';
import type { ChildRowDto, FolderDto, VolumeDto } from '../lib/types';
import { resetRingCacheForTests, TopFoldersRing } from './TopFoldersRing';

// The ring talks to the backend through a recording bridge (mocked: no desktop here); its
// numbers are read with reduced motion, so they show their value at once.
let pending: ((answer: FolderDto) => void)[] = [];
let asked = 0;
beforeEach(() => {
  resetRingCacheForTests();
  asked = 0;
  pending = [];
  vi.stubGlobal('matchMedia', (query: string) => ({ matches: query.includes('reduce'), media: query }));
  window.__VARNHOLME__ = {
    invoke(cmd) {
      if (cmd !== 'query_children') return Promise.resolve(null);
      asked += 1;
      return new Promise((ok) => pending.push(ok as (answer: FolderDto) => void));
    },
    listen: () => Promise.resolve(() => {}),
  };
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  delete window.__VARNHOLME__;
});

const row = (id: number, name: string, bytes: number): ChildRowDto => ({
  id,
  name,
  is_dir: true,
  size: bytes,
  file_count: 1,
  path: name,
});
const folder = (rows: ChildRowDto[]): FolderDto => ({ rows, entries: rows.length, size: rows.reduce((s, r) => s + r.size, 0) });
const volume: VolumeDto = { id: 3, root_path: '/v', label: 'Arşiv', last_scan_at: '2026-12-18T01:00:00Z', has_index: true };

const centre = () => document.querySelector('.donut-center')!;
const legend = () => [...document.querySelectorAll('.ring-legend-row')].map((r) => r.textContent);
const answer = async (f: FolderDto) => {
  await act(async () => pending.shift()!(f));
};

describe('TopFoldersRing after a draft was applied', () => {
  test('asks the root again and shows the new total, the old one drawn until it comes', async () => {
    render(<TopFoldersRing vol={volume} scanning={false} onOpen={() => {}} />);
    expect(centre().querySelector('.spin')).not.toBeNull();
    await answer(folder([row(1, 'Kopyalar', 3 * 1048576), row(2, 'Belgeler', 1048576)]));
    expect(centre().textContent).toBe('4,00 MB');

    act(() => announceIndexChanged());
    expect(asked).toBe(2);
    // No spinner in between: the same scan's rows stay until the new ones come.
    expect(centre().textContent).toBe('4,00 MB');
    await answer(folder([row(1, 'Kopyalar', 1048576), row(2, 'Belgeler', 1048576)]));
    expect(centre().textContent).toBe('2,00 MB');
    expect(legend()).toEqual(['Kopyalar1,00 MB', 'Belgeler1,00 MB']);
  });

  test('a ring drawn after the application, on a page that cached the root before, asks again', async () => {
    const first = render(<TopFoldersRing vol={volume} scanning={false} onOpen={() => {}} />);
    await answer(folder([row(1, 'Kopyalar', 2 * 1048576)]));
    first.unmount();
    act(() => announceIndexChanged());
    render(<TopFoldersRing vol={volume} scanning={false} onOpen={() => {}} />);
    expect(asked).toBe(2);
    await answer(folder([row(1, 'Kopyalar', 1048576)]));
    expect(centre().textContent).toBe('1,00 MB');
  });

  test('while a scan runs nothing is asked; the cached root of the scan stays', async () => {
    const { rerender } = render(<TopFoldersRing vol={volume} scanning={false} onOpen={() => {}} />);
    await answer(folder([row(1, 'Kopyalar', 1048576)]));
    rerender(<TopFoldersRing vol={volume} scanning onOpen={() => {}} />);
    act(() => announceIndexChanged());
    expect(asked).toBe(1);
    expect(centre().textContent).toBe('1,00 MB');
  });
});
