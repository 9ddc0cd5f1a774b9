import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { ALL_COUNTED_ELSEWHERE_TEXT } from '../lib/browse';
import { resetPreferenceCachesForTests } from '../lib/prefs';
import type { ChildRowDto } from '../lib/types';
import { Treemap } from './Treemap';

// jsdom lays nothing out: the container reports the size a test gives it.
let size = { width: 800, height: 500 };
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(() => size.width);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(() => size.height);
});
afterEach(() => {
  cleanup();
  localStorage.clear();
  resetPreferenceCachesForTests();
  size = { width: 800, height: 500 };
});

const row = (id: number, name: string, bytes: number, isDir = true): ChildRowDto => ({
  id,
  name,
  is_dir: isDir,
  size: bytes,
  file_count: isDir ? 1 : null,
  path: name,
});

const tiles = () => document.querySelectorAll<HTMLButtonElement>('.tm-tile');

describe('Treemap', () => {
  test('folder tiles open the folder; file and aggregate tiles do nothing', () => {
    const onDrill = vi.fn();
    const rows = [row(1, 'Big', 5e9), row(2, 'movie.mkv', 2e9, false), ...Array.from({ length: 20 }, (_, i) => row(10 + i, `s${i}`, 1e6))];
    render(<Treemap children={rows} onDrill={onDrill} />);
    expect(document.querySelector('[role="img"][aria-label="Boyut haritası"]')).not.toBeNull();
    const tile = (prefix: string) => [...tiles()].find((t) => t.getAttribute('aria-label')!.startsWith(prefix))!;
    fireEvent.click(tile('Big — '));
    expect(onDrill).toHaveBeenCalledWith(rows[0]);
    const file = tile('movie.mkv — ');
    const rest = tile('Diğer (');
    expect(file.hasAttribute('disabled')).toBe(true);
    expect(rest.hasAttribute('disabled')).toBe(true);
    expect(rest.style.getPropertyValue('--tile-color')).toBe('#4a4d57');
    fireEvent.click(file);
    fireEvent.click(rest);
    expect(onDrill).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Klasöre tıkla → içine gir')).toBeTruthy();
  });

  test('an empty folder says so; one whose sizes are all 0 shows no tiles', () => {
    const { rerender } = render(<Treemap children={[]} onDrill={() => {}} />);
    expect(screen.getByText('Bu klasörde öğe yok')).toBeTruthy();
    rerender(<Treemap children={[row(1, 'a', 0), row(2, 'b', 0)]} onDrill={() => {}} />);
    expect(tiles()).toHaveLength(0);
    expect(screen.queryByText('Bu klasörde öğe yok')).toBeNull();
  });

  test('a folder of names whose data is counted elsewhere says so on its blank map; one with counted bytes does not', () => {
    const linked = (id: number, name: string): ChildRowDto => ({ ...row(id, name, 4096, false), counted_elsewhere: true });
    const { rerender } = render(<Treemap children={[linked(1, 'a.jpg'), linked(2, 'b.jpg'), row(3, 'boş', 0)]} onDrill={() => {}} />);
    expect(tiles()).toHaveLength(0);
    expect(screen.getByRole('note').textContent).toBe(ALL_COUNTED_ELSEWHERE_TEXT);
    expect(screen.queryByText('Bu klasörde öğe yok')).toBeNull();
    rerender(<Treemap children={[linked(1, 'a.jpg'), row(4, 'c.jpg', 100, false)]} onDrill={() => {}} />);
    expect(tiles()).toHaveLength(1);
    expect(screen.queryByRole('note')).toBeNull();
    rerender(<Treemap children={[row(1, 'a', 0), row(2, 'b', 0)]} onDrill={() => {}} />);
    expect(screen.queryByRole('note')).toBeNull();
  });

  test.each<[string, ChildRowDto[], boolean]>([
    ['files only', [row(1, 'a.bin', 5e6, false), row(2, 'b.bin', 1e6, false)], false],
    ['a folder beside files', [row(1, 'a.bin', 5e6, false), row(2, 'Alt', 1e6)], true],
    ['folders holding nothing', [row(1, 'a', 0), row(2, 'b', 0)], false],
    [
      'a folder only among the gathered small rows',
      [row(1, 'big.bin', 9e9, false), ...Array.from({ length: 30 }, (_, i) => row(10 + i, `k${i}`, 1, i === 29))],
      false,
    ],
    ['nothing', [], false],
  ])('the hint to open a folder, %s', (_, rows, shown) => {
    render(<Treemap children={rows} onDrill={() => {}} />);
    const hint = screen.queryByText('Klasöre tıkla → içine gir');
    expect(hint !== null).toBe(shown);
    // It sits beside the map, never among its tiles.
    if (hint) expect(hint.closest('.treemap')).toBeNull();
  });

  test('a container 7 px tall has no tiles', () => {
    size = { width: 800, height: 7 };
    render(<Treemap children={[row(1, 'a', 10)]} onDrill={() => {}} />);
    expect(tiles()).toHaveLength(0);
  });

  test.each([
    [104, 64, ['name'], 'a tile drawn 100 × 60 shows the name only'],
    [124, 64, ['name', 'size'], 'a tile drawn 120 × 60 shows name and size'],
    [124, 84, ['name', 'size', 'pct'], 'a tile drawn 120 × 80 adds the percentage'],
    [64, 34, ['size'], 'a tile drawn 60 × 30 shows the size only'],
    [44, 44, [], 'a tile drawn 40 × 40 shows nothing'],
  ])('one row in %d × %d: %s', (width, height, parts) => {
    size = { width, height };
    render(<Treemap children={[row(1, 'Photos', 1536 * 1024 * 1024)]} onDrill={() => {}} />);
    const shown = ['name', 'size', 'pct'].filter((p) => document.querySelector(`.tm-${p}`) !== null);
    expect(shown).toEqual(parts);
    const sizeText = document.querySelector('.tm-size')?.textContent;
    // Below 96 px the size drops its fraction digits.
    if (sizeText) expect(sizeText).toBe(width - 4 < 96 ? '2 GB' : '1,50 GB');
    if (parts.includes('pct')) expect(document.querySelector('.tm-pct')?.textContent).toBe('100%');
  });
});
