// The size map's arithmetic: which rows get tiles, how much area each gets, and where the
// squarified layout puts them. Pure, so the layout is tested without a browser.

import type { ChildRowDto } from './types';

/** Tile colours; tile i takes colour i mod 14. Also used by the folder list and the ring. */
export const mapPalette = [
  '#d4582a',
  '#c78a2e',
  '#2f9388',
  '#5464d0',
  '#9152b3',
  '#3e78a8',
  '#6a9440',
  '#c04a6c',
  '#4d8f9e',
  '#a8623a',
  '#6c5fb8',
  '#3d8a5f',
  '#b5763a',
  '#5a6a8c',
] as const;

export const AGGREGATE_COLOR = '#4a4d57';
export const AGGREGATE_ID = -1;
const ALWAYS_TILED = 8;
const MOST_TILES = 14;
const MIN_SHARE_LATE_TILE = 0.008;
const WEIGHT_EXPONENT = 0.55;
/** Below this container side nothing is laid out. */
export const MIN_CONTAINER_SIDE = 8;

export interface GroupedEntry {
  row: ChildRowDto;
  weight: number;
}

export interface LayoutItem {
  id: number;
  weight: number;
}

export interface TileRect {
  id: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

export type LabelMode = 'full' | 'name' | 'size' | 'none';

export function mapColor(index: number): string {
  return mapPalette[index % mapPalette.length];
}

/** Dampened size, so small folders keep a visible tile. */
export function treemapWeight(size: number): number {
  return Math.max(size, 1) ** WEIGHT_EXPONENT;
}

/**
 * Raises every weight to a floor share of the total so no tile shrinks to a sliver, and takes the
 * difference back from the weights above the floor in proportion to their excess over it. The total
 * stays the same and the order of the weights is kept: a larger row never gets less area than a
 * smaller one (taking it from the largest alone could push it below the next).
 */
export function equalizeWeights(weights: readonly number[]): number[] {
  const n = weights.length;
  if (n <= 1) return weights.map((w) => Math.max(w, 1));
  const share = Math.min(0.045, 0.85 / n);
  const out = weights.map((w) => Math.max(w, 1e-9));
  const total = out.reduce((s, w) => s + w, 0);
  const floor = total * share;
  let deficit = 0;
  let excess = 0;
  for (let i = 0; i < n; i++) {
    if (out[i] < floor) {
      deficit += floor - out[i];
      out[i] = floor;
    } else {
      excess += out[i] - floor;
    }
  }
  if (deficit <= 0) return out;
  // share × n ≤ 0.85 leaves the excess above the floor at least 0.15 × total beyond the deficit.
  const keep = 1 - deficit / excess;
  return out.map((w) => (w > floor ? floor + (w - floor) * keep : w));
}

/** The whole open folder, when the rows show only part of it: its entries and its bytes. */
export interface FolderWhole {
  entries: number;
  size: number;
}

/**
 * Largest rows as single tiles, the small rest as one "Diğer (n)" tile. Given the whole folder,
 * the rest also holds what the listing left out, so the map adds up to the folder's true total.
 */
export function groupTreemapRows(rows: readonly ChildRowDto[], whole?: FolderWhole): GroupedEntry[] {
  const sorted = rows
    .map((row, i) => ({ row, i }))
    .filter((e) => e.row.size > 0 && !e.row.counted_elsewhere)
    .sort((a, b) => b.row.size - a.row.size || a.i - b.i)
    .map((e) => e.row);
  if (sorted.length === 0) return [];
  const listed = sorted.reduce((s, r) => s + r.size, 0);
  const total = whole ? Math.max(listed, whole.size) : listed;
  const singles: ChildRowDto[] = [];
  let restSize = 0;
  let restCount = 0;
  for (const row of sorted) {
    const tiles = singles.length;
    const own =
      restCount === 0 &&
      (tiles < ALWAYS_TILED || (tiles < MOST_TILES && row.size / total >= MIN_SHARE_LATE_TILE));
    if (own) {
      singles.push(row);
    } else {
      restSize += row.size;
      restCount += 1;
    }
  }
  if (whole) {
    const singlesSize = singles.reduce((s, r) => s + r.size, 0);
    restCount += Math.max(0, whole.entries - rows.length);
    restSize = Math.max(0, whole.size - singlesSize);
  }
  const entries: ChildRowDto[] = [...singles];
  if (restCount > 0 && restSize > 0) {
    entries.push({
      id: AGGREGATE_ID,
      name: `Diğer (${restCount})`,
      is_dir: false,
      size: restSize,
      file_count: null,
      path: '',
    });
  }
  const weights = equalizeWeights(entries.map((r) => treemapWeight(r.size)));
  return entries.map((row, i) => ({ row, weight: weights[i] }));
}

/** Worst aspect ratio of a row of areas laid along a side. */
export function worstRatio(areas: readonly number[], side: number): number {
  if (areas.length === 0 || side <= 0) return Infinity;
  let sum = 0;
  let max = -Infinity;
  let min = Infinity;
  for (const a of areas) {
    sum += a;
    if (a > max) max = a;
    if (a < min) min = a;
  }
  if (min <= 0) return Infinity;
  const side2 = side * side;
  const sum2 = sum * sum;
  return Math.max((side2 * max) / sum2, sum2 / (side2 * min));
}

interface Placed {
  id: number;
  area: number;
}

interface Origin {
  x: number;
  y: number;
}

/** Appends one row's rectangles: a column along the left edge or a strip along the top. */
export function placeRow(
  row: readonly Placed[],
  origin: Origin,
  thickness: number,
  along: 'column' | 'strip',
  out: TileRect[],
): void {
  const rowArea = row.reduce((s, p) => s + p.area, 0);
  const side = rowArea / thickness;
  let offset = 0;
  for (const p of row) {
    const length = (p.area / rowArea) * side;
    if (along === 'column') {
      out.push({ id: p.id, x: origin.x, y: origin.y + offset, width: thickness, height: length });
    } else {
      out.push({ id: p.id, x: origin.x + offset, y: origin.y, width: length, height: thickness });
    }
    offset += length;
  }
}

/** Squarified layout of the items in a width × height container, in placement order. */
export function squarify(items: readonly LayoutItem[], width: number, height: number): TileRect[] {
  if (width <= 0 || height <= 0 || items.length === 0) return [];
  const total = items.reduce((s, it) => s + Math.max(0, it.weight), 0);
  if (total <= 0) return [];
  const remaining: Placed[] = items
    .map((it, i) => ({ it, i }))
    .filter((e) => e.it.weight > 0)
    .map((e) => ({ id: e.it.id, area: (e.it.weight / total) * width * height, i: e.i }))
    .sort((a, b) => b.area - a.area || a.i - b.i)
    .map(({ id, area }) => ({ id, area }));

  const out: TileRect[] = [];
  let free = { x: 0, y: 0, width, height };
  let next = 0;
  while (next < remaining.length) {
    const along = free.width >= free.height ? 'column' : 'strip';
    const side = along === 'column' ? free.height : free.width;
    const row = [remaining[next]];
    let areas = [remaining[next].area];
    let k = next + 1;
    while (k < remaining.length) {
      const withNext = [...areas, remaining[k].area];
      if (worstRatio(withNext, side) > worstRatio(areas, side)) break;
      row.push(remaining[k]);
      areas = withNext;
      k += 1;
    }
    const rowArea = areas.reduce((s, a) => s + a, 0);
    const thickness = rowArea / side;
    placeRow(row, free, thickness, along, out);
    free =
      along === 'column'
        ? { x: free.x + thickness, y: free.y, width: free.width - thickness, height: free.height }
        : { x: free.x, y: free.y + thickness, width: free.width, height: free.height - thickness };
    next = k;
  }
  return out;
}

/** How much text a tile of this drawn size can carry. */
export function labelMode(w: number, h: number): LabelMode {
  if (w >= 110 && h >= 52) return 'full';
  if (w >= 72 && h >= 36) return 'name';
  if (w >= 48 && h >= 24) return 'size';
  return 'none';
}

export interface Tile {
  row: ChildRowDto;
  index: number;
  left: number;
  top: number;
  width: number;
  height: number;
  color: string;
  aggregate: boolean;
}

const TILE_INSET = 2;

/** Tiles ready to draw: each rectangle inset by half the gap, coloured by placement index. */
export function layoutTiles(entries: readonly GroupedEntry[], width: number, height: number): Tile[] {
  if (width < MIN_CONTAINER_SIDE || height < MIN_CONTAINER_SIDE) return [];
  const byId = new Map(entries.map((e) => [e.row.id, e.row]));
  return squarify(
    entries.map((e) => ({ id: e.row.id, weight: e.weight })),
    width,
    height,
  ).map((r, index) => {
    const row = byId.get(r.id)!;
    const aggregate = row.id === AGGREGATE_ID;
    return {
      row,
      index,
      left: r.x + TILE_INSET,
      top: r.y + TILE_INSET,
      width: Math.max(0, r.width - 2 * TILE_INSET),
      height: Math.max(0, r.height - 2 * TILE_INSET),
      color: aggregate ? AGGREGATE_COLOR : mapColor(index),
      aggregate,
    };
  });
}

/** Share of the folder in tr-TR with at most one fraction digit: "12,5%". */
export function formatShare(size: number, total: number): string {
  const pct = total > 0 ? (size / total) * 100 : 0;
  return `${pct.toLocaleString('tr-TR', { maximumFractionDigits: 1 })}%`;
}
