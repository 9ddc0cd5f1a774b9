import { describe, expect, test } from 'vitest';
import {
  AGGREGATE_COLOR,
  equalizeWeights,
  formatShare,
  groupTreemapRows,
  labelMode,
  layoutTiles,
  mapColor,
  mapPalette,
  squarify,
  treemapWeight,
  worstRatio,
  type TileRect,
} from './treemap';
import type { ChildRowDto } from './types';

const row = (id: number, size: number, isDir = true): ChildRowDto => ({
  id,
  name: `r${id}`,
  is_dir: isDir,
  size,
  file_count: isDir ? 1 : null,
  path: `r${id}`,
});

const round3 = (r: TileRect) => [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 1000) / 1000);

describe('equalizeWeights', () => {
  test.each([
    [[100, 1], [96.455, 4.545]],
    // The deficit is taken from both 100 and 10 in proportion to their excess over the floor.
    [[100, 10, 1, 1], [92.321, 9.599, 5.04, 5.04]],
  ])('%j gives %j and keeps the total', (input, expected) => {
    const out = equalizeWeights(input);
    expect(out.map((w) => Math.round(w * 1000) / 1000)).toEqual(expected);
    expect(out.reduce((a, b) => a + b, 0)).toBeCloseTo(input.reduce((a, b) => a + b, 0), 9);
  });

  test('a single weight or none is only raised to 1', () => {
    expect(equalizeWeights([])).toEqual([]);
    expect(equalizeWeights([0.2])).toEqual([1]);
    expect(equalizeWeights([50])).toEqual([50]);
  });

  test('weights already above the floor are left alone', () => {
    expect(equalizeWeights([5, 5, 5])).toEqual([5, 5, 5]);
  });

  test.each([
    ['two close large weights and many tiny ones', [12140, 9630, 96, 90, 80, 70, 60, 50, 110]],
    ['a steep spread', [89125, 60745, 25119, 7079, 1995, 562, 158, 44.7]],
    ['equal large weights', [500, 500, 500, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]],
  ])('%s keep their order, none below the floor', (_, input) => {
    const out = equalizeWeights(input);
    const floor = input.reduce((a, b) => a + b, 0) * Math.min(0.045, 0.85 / input.length);
    for (let i = 0; i < input.length; i++) {
      expect(out[i]).toBeGreaterThanOrEqual(floor - 1e-9);
      for (let j = 0; j < input.length; j++)
        if (input[i] > input[j]) expect(out[i], `${input[i]} against ${input[j]}`).toBeGreaterThanOrEqual(out[j]);
    }
  });
});

describe('squarify', () => {
  test('the classic 6, 6, 4, 3, 2, 2, 1 in 6 × 4', () => {
    const items = [6, 6, 4, 3, 2, 2, 1].map((weight, id) => ({ id, weight }));
    expect(squarify(items, 6, 4).map(round3)).toEqual([
      [0, 0, 3, 2],
      [0, 2, 3, 2],
      [3, 0, 1.714, 2.333],
      [4.714, 0, 1.286, 2.333],
      [3, 2.333, 1.2, 1.667],
      [4.2, 2.333, 1.2, 1.667],
      [5.4, 2.333, 0.6, 1.667],
    ]);
  });

  test('tiles cover the container without overlap, each area its share', () => {
    const weights = [40, 17, 9, 9, 5, 3, 2, 1, 0.5];
    const [w, h] = [640, 380];
    const rects = squarify(weights.map((weight, id) => ({ id, weight })), w, h);
    const total = weights.reduce((a, b) => a + b, 0);
    expect(rects).toHaveLength(weights.length);
    let area = 0;
    for (const r of rects) {
      area += r.width * r.height;
      expect(r.width * r.height).toBeCloseTo((weights[r.id] / total) * w * h, 6);
      expect(r.x).toBeGreaterThanOrEqual(-1e-9);
      expect(r.y).toBeGreaterThanOrEqual(-1e-9);
      expect(r.x + r.width).toBeLessThanOrEqual(w + 1e-6);
      expect(r.y + r.height).toBeLessThanOrEqual(h + 1e-6);
    }
    expect(area).toBeCloseTo(w * h, 4);
    for (let i = 0; i < rects.length; i++)
      for (let j = i + 1; j < rects.length; j++) {
        const [a, b] = [rects[i], rects[j]];
        const ox = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
        const oy = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
        expect(ox <= 1e-6 || oy <= 1e-6, `${i} overlaps ${j}`).toBe(true);
      }
  });

  test.each([
    ['no items', [], 10, 10],
    ['zero width', [{ id: 1, weight: 1 }], 0, 10],
    ['negative height', [{ id: 1, weight: 1 }], 10, -1],
    ['only zero weights', [{ id: 1, weight: 0 }, { id: 2, weight: -3 }], 10, 10],
  ])('%s gives no rectangles', (_, items, w, h) => {
    expect(squarify(items, w, h)).toEqual([]);
  });

  test('one item fills the container; zero weights are skipped', () => {
    expect(squarify([{ id: 9, weight: 3 }, { id: 8, weight: 0 }], 50, 20)).toEqual([
      { id: 9, x: 0, y: 0, width: 50, height: 20 },
    ]);
  });
});

describe('worstRatio', () => {
  test.each([
    [[], 4, Infinity],
    [[1], 0, Infinity],
    [[0, 2], 4, Infinity],
    [[6], 4, 16 / 6],
    [[6, 6], 4, 1.5],
  ])('%j along %d gives %d', (areas, side, expected) => {
    expect(worstRatio(areas, side)).toBeCloseTo(expected, 9);
  });
});

describe('groupTreemapRows', () => {
  test('20 equal rows: 14 tiles and Diğer (6)', () => {
    const entries = groupTreemapRows(Array.from({ length: 20 }, (_, i) => row(i + 1, 100)));
    expect(entries).toHaveLength(15);
    expect(entries.slice(0, 14).map((e) => e.row.id)).toEqual(Array.from({ length: 14 }, (_, i) => i + 1));
    expect(entries[14].row).toMatchObject({ id: -1, name: 'Diğer (6)', is_dir: false, size: 600, path: '' });
  });

  test('one row of 99 % and nine tiny rows: eight tiles and Diğer (2)', () => {
    const rows = [row(1, 99_000), ...Array.from({ length: 9 }, (_, i) => row(i + 2, 110 - i))];
    const entries = groupTreemapRows(rows);
    expect(entries.map((e) => e.row.id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, -1]);
    expect(entries[8].row.name).toBe('Diğer (2)');
    expect(entries[8].row.size).toBe(103 + 102);
  });

  test('sorted largest first, equal sizes in list order, zero sizes dropped', () => {
    const entries = groupTreemapRows([row(1, 5), row(2, 0), row(3, 9), row(4, 5)]);
    expect(entries.map((e) => e.row.id)).toEqual([3, 1, 4]);
    const total = entries.reduce((s, e) => s + e.weight, 0);
    expect(total).toBeCloseTo([9, 5, 5].reduce((s, v) => s + treemapWeight(v), 0), 9);
  });

  test('a name whose data is counted under another gets no tile: the map adds up to the folder', () => {
    const shared = { ...row(2, 2_000_000), counted_elsewhere: true };
    const entries = groupTreemapRows([row(1, 700_000), shared], { entries: 2, size: 700_000 });
    expect(entries.map((e) => e.row.id)).toEqual([1]);
    expect(groupTreemapRows([shared])).toEqual([]);
  });

  test('an empty folder, or one whose sizes are all 0, has no tiles', () => {
    expect(groupTreemapRows([])).toEqual([]);
    expect(groupTreemapRows([row(1, 0), row(2, 0)])).toEqual([]);
  });

  test('a folder listed in part: Diğer also holds the entries and bytes the listing left out', () => {
    // The 20 largest of 3,001 entries (100 B each); the other 2,981 hold 10 B each.
    const rows = Array.from({ length: 20 }, (_, i) => row(i + 1, 100));
    const entries = groupTreemapRows(rows, { entries: 3001, size: 20 * 100 + 2981 * 10 });
    expect(entries.map((e) => e.row.id)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, -1]);
    expect(entries[8].row).toMatchObject({ name: 'Diğer (2993)', size: 12 * 100 + 2981 * 10 });
    // A whole folder gives the same map as its rows alone.
    expect(groupTreemapRows(rows, { entries: 20, size: 2000 })).toEqual(groupTreemapRows(rows));
  });

  test('one row alone gets one tile of weight at least 1', () => {
    expect(groupTreemapRows([row(7, 0.5)]).map((e) => e.weight)).toEqual([1]);
    const [only] = groupTreemapRows([row(7, 3)]);
    expect(only.row.id).toBe(7);
    expect(only.weight).toBeCloseTo(3 ** 0.55, 9);
  });
});

describe('labelMode', () => {
  test.each([
    [100, 60, 'name'],
    [120, 60, 'full'],
    [120, 80, 'full'],
    [60, 30, 'size'],
    [40, 40, 'none'],
    [110, 52, 'full'],
    [72, 36, 'name'],
    [48, 24, 'size'],
    [47, 100, 'none'],
  ])('%d × %d shows %s', (w, h, mode) => {
    expect(labelMode(w, h)).toBe(mode);
  });
});

describe('layoutTiles', () => {
  test('a steep spread of sizes: no larger row gets less area than a smaller one', () => {
    const MB = 1024 * 1024;
    // Two large folders close in size beside many small files: the floor that keeps the small
    // tiles visible must not shrink the larger folder below the next.
    const sizes = [26.6 * MB, 17.5 * MB, 900 * 1024, 300 * 1024, 64 * 1024, 16 * 1024, 4096, 1024, 512, 100, 10];
    const rows = sizes.map((size, i) => row(i + 1, Math.round(size)));
    for (const [w, h] of [
      [760, 520],
      [1200, 700],
      [420, 900],
    ]) {
      const tiles = layoutTiles(groupTreemapRows(rows), w, h);
      const area = (t: (typeof tiles)[number]) => (t.width + 4) * (t.height + 4);
      for (const a of tiles)
        for (const b of tiles)
          if (a.row.size > b.row.size)
            expect(area(a), `${a.row.name} (${a.row.size}) against ${b.row.name} (${b.row.size}) in ${w}×${h}`)
              .toBeGreaterThanOrEqual(area(b) - 1e-6);
      const big = tiles.find((t) => t.row.id === 1)!;
      const next = tiles.find((t) => t.row.id === 2)!;
      expect(area(big)).toBeGreaterThan(area(next));
    }
  });

  test('a container below 8 px on either side has no tiles', () => {
    const entries = groupTreemapRows([row(1, 10), row(2, 5)]);
    expect(layoutTiles(entries, 400, 7)).toEqual([]);
    expect(layoutTiles(entries, 7, 400)).toEqual([]);
    expect(layoutTiles(entries, 8, 8)).toHaveLength(2);
  });

  test('tiles are inset by 2 px and take palette colours by index; the aggregate its own', () => {
    const rows = Array.from({ length: 15 }, (_, i) => row(i + 1, 1000));
    const tiles = layoutTiles(groupTreemapRows(rows), 900, 600);
    expect(tiles).toHaveLength(15);
    expect(tiles[0].color).toBe(mapPalette[0]);
    expect(tiles[13].color).toBe(mapPalette[13]);
    expect(tiles.find((t) => t.aggregate)?.color).toBe(AGGREGATE_COLOR);
    expect(tiles[0].left).toBe(2);
    expect(tiles[0].top).toBe(2);
  });

  test('colours repeat after 14 tiles', () => {
    expect(mapColor(14)).toBe(mapPalette[0]);
    expect(mapColor(15)).toBe(mapPalette[1]);
  });
});

test('formatShare writes tr-TR with at most one fraction digit', () => {
  expect(formatShare(1, 8)).toBe('12,5%');
  expect(formatShare(1, 3)).toBe('33,3%');
  expect(formatShare(5, 0)).toBe('0%');
});
