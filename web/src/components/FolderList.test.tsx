import { afterEach, describe, expect, test, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/react';
import { mapPalette } from '../lib/treemap';
import type { ChildRowDto } from '../lib/types';
import { EMPTY_FOLDER_TEXT, FolderList } from './FolderList';

afterEach(cleanup);

const rows = (n: number): ChildRowDto[] =>
  Array.from({ length: n }, (_, i) => ({
    id: i + 1,
    name: `r${i}`,
    is_dir: i % 2 === 0,
    size: (i % 5) * 100,
    file_count: i % 2 === 0 ? i : null,
    path: `r${i}`,
  }));

const list = (r: ChildRowDto[], extra: { scanning?: boolean; loading?: boolean } = {}) =>
  render(<FolderList rows={r} onDrill={vi.fn()} scanning={extra.scanning ?? false} loading={extra.loading ?? false} />);

describe('FolderList', () => {
  test('80 rows are windowed; 79 are a plain list', () => {
    const windowed = () => document.querySelector('[aria-label="Klasör listesi"]');
    list(rows(80));
    expect(windowed()).not.toBeNull();
    cleanup();
    list(rows(79));
    expect(windowed()).toBeNull();
    expect(document.querySelectorAll('.folder-row')).toHaveLength(79);
  });

  test('share, count, bar colour by size rank; only folders open', () => {
    const onDrill = vi.fn();
    const r: ChildRowDto[] = [
      { id: 1, name: 'small', is_dir: true, size: 100, file_count: null, path: 'small' },
      { id: 2, name: 'big', is_dir: true, size: 300, file_count: 12, path: 'big' },
      { id: 3, name: 'f.txt', is_dir: false, size: 0, file_count: null, path: 'f.txt' },
    ];
    render(<FolderList rows={r} onDrill={onDrill} scanning={false} loading={false} />);
    const buttons = [...document.querySelectorAll<HTMLButtonElement>('.folder-row')];
    expect(buttons.map((b) => b.querySelector('.folder-row-count')?.textContent)).toEqual(['— öğe', '12 öğe', 'dosya']);
    expect(buttons.map((b) => b.querySelector('small')?.textContent)).toEqual(['25%', '75%', '0%']);
    const bars = buttons.map((b) => (b.querySelector('.folder-row-bar > span') as HTMLElement).style);
    expect(bars.map((s) => s.width)).toEqual(['33.33333333333333%', '100%', '0%']);
    expect(bars[1].background).toBe(hex(mapPalette[0]));
    expect(bars[0].background).toBe(hex(mapPalette[1]));
    fireEvent.click(buttons[2]);
    fireEvent.click(buttons[1]);
    expect(onDrill).toHaveBeenCalledExactlyOnceWith(r[1]);
  });

  test('a name counted under another says so, and the shares and bars never pass the folder', () => {
    // A folder of 683,59 KB holding its own 683,59 KB file and another name of a 1,91 MB file.
    const own = 700_000;
    const shared = 2_000_000;
    const r: ChildRowDto[] = [
      { id: 1, name: 'kendi.bin', is_dir: false, size: own, file_count: null, path: 'kendi.bin' },
      { id: 2, name: 'yedek.iso', is_dir: false, size: shared, file_count: null, path: 'yedek.iso', counted_elsewhere: true },
    ];
    render(<FolderList rows={r} onDrill={vi.fn()} scanning={false} loading={false} folderSize={own} />);
    const buttons = [...document.querySelectorAll<HTMLButtonElement>('.folder-row')];
    const marker = buttons[1].querySelector('.folder-row-elsewhere');
    expect(marker?.getAttribute('title')).toBe('Bu dosyanın verisi başka bir adıyla sayıldı (sabit bağlantı)');
    expect(buttons[0].querySelector('.folder-row-elsewhere')).toBeNull();
    expect(buttons[1].querySelector('.folder-row-size')?.textContent).toContain('1,91 MB');
    expect(buttons.map((b) => b.querySelector('small')?.textContent ?? null)).toEqual(['100%', null]);
    expect(buttons.map((b) => b.querySelector('.folder-row-count')?.textContent)).toEqual([
      'dosya',
      'dosya · sabit bağlantı',
    ]);
    const bars = buttons.map((b) => (b.querySelector('.folder-row-bar > span') as HTMLElement).style.width);
    expect(bars).toEqual(['100%', '0%']);
  });

  test('in the part a cancelled scan walked, a folder with nothing counted reads as unknown, never 0 B', () => {
    const r: ChildRowDto[] = [
      { id: 1, name: 'walked', is_dir: true, size: 2048, file_count: 2, path: 'walked' },
      { id: 2, name: 'unreached', is_dir: true, size: 0, file_count: 0, path: 'unreached' },
      { id: 3, name: 'empty.txt', is_dir: false, size: 0, file_count: null, path: 'empty.txt' },
    ];
    const shown = (incomplete: boolean) => {
      cleanup();
      render(<FolderList rows={r} onDrill={vi.fn()} scanning={false} loading={false} incomplete={incomplete} />);
      return [...document.querySelectorAll('.folder-row')].map((b) => [
        b.querySelector('.folder-row-size')?.textContent,
        b.querySelector('.folder-row-count')?.textContent,
      ]);
    };
    expect(shown(true)).toEqual([
      ['2,00 KB 100%', '2 öğe'],
      ['—', 'bilinmiyor'],
      ['0 B 0%', 'dosya'],
    ]);
    // A whole index says 0 B for an empty folder.
    expect(shown(false)[1]).toEqual(['0 B 0%', '0 öğe']);
  });

  test.each([
    [{ loading: true }, 'Yükleniyor…'],
    [{ scanning: true }, 'Taranıyor — liste tarama bitince dolar.'],
    [{}, EMPTY_FOLDER_TEXT],
  ])('no rows with %o says %s', (state, text) => {
    list([], state);
    expect(document.querySelector('.folder-list-note')?.textContent?.trim()).toBe(text);
  });
});

/** jsdom reports colours in rgb() form. */
function hex(colour: string): string {
  const n = parseInt(colour.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
}
