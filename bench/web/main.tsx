// Measures, in the browser, the treemap's arithmetic and drawing and the folder list's
// scrolling. Prints nothing itself: run.mjs reads window.__result.

import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import { FolderList } from '../../web/src/components/FolderList';
import { Treemap } from '../../web/src/components/Treemap';
import { groupTreemapRows, layoutTiles } from '../../web/src/lib/treemap';
import type { ChildRowDto } from '../../web/src/lib/types';
import '../../web/src/styles.css';

/** Deterministic rows with a heavy tail, like a folder of photos and a few large archives. */
function makeRows(n: number): ChildRowDto[] {
  let seed = 42;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  return Array.from({ length: n }, (_, i) => {
    const isDir = rand() < 0.3;
    const size = Math.floor(2 ** (10 + rand() * 24));
    return { id: i + 1, name: `entry-${i}`, is_dir: isDir, size, file_count: isDir ? 10 : null, path: `entry-${i}` };
  });
}

const frame = () => new Promise<number>((ok) => requestAnimationFrame(ok));
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const max = (xs: number[]) => Math.max(...xs);

/** Mean time of one grouping + layout, over batches (the timer's resolution is coarse). */
function layoutTimes(rows: ChildRowDto[], batches: number, perBatch: number): number[] {
  const out: number[] = [];
  for (let b = 0; b < batches; b++) {
    const t0 = performance.now();
    for (let i = 0; i < perBatch; i++) layoutTiles(groupTreemapRows(rows), 1200, 800);
    out.push((performance.now() - t0) / perBatch);
  }
  return out;
}

/**
 * The main thread's work to draw the map afresh (render, measure, lay out the tiles, style and
 * layout of the page), and whether the next frame still came on time.
 */
async function drawTimes(host: HTMLElement, rows: ChildRowDto[], runs: number) {
  const root = createRoot(host);
  const times: number[] = [];
  const frames: number[] = [];
  for (let i = 0; i < runs; i++) {
    const before = await frame();
    const t0 = performance.now();
    flushSync(() => root.render(<Treemap key={i} children={rows} onDrill={() => {}} />));
    host.getBoundingClientRect();
    times.push(performance.now() - t0);
    frames.push((await frame()) - before);
  }
  const tiles = host.querySelectorAll('.tm-tile').length;
  root.unmount();
  return { times, frames, tiles };
}

async function scrollFrames(host: HTMLElement, rows: ChildRowDto[], steps: number) {
  const root = createRoot(host);
  flushSync(() => root.render(<FolderList rows={rows} onDrill={() => {}} scanning={false} loading={false} />));
  await frame();
  const list = host.querySelector('.virtual') as HTMLElement;
  const stamps: number[] = [];
  for (let i = 0; i < steps; i++) {
    list.scrollTop += 37;
    stamps.push(await frame());
  }
  const deltas = stamps.slice(1).map((t, i) => t - stamps[i]);
  const interval = median(deltas);
  const rendered = list.querySelectorAll('.folder-row').length;
  root.unmount();
  return { interval, dropped: deltas.filter((d) => d > interval * 1.5).length, longest: max(deltas), rendered };
}

async function run() {
  const host = document.getElementById('root')!;
  host.style.cssText = 'position:fixed;inset:0;display:flex;width:1200px;height:800px';
  const rows = makeRows(2500);
  layoutTimes(rows, 5, 20); // warm-up
  const layout = layoutTimes(rows, 20, 50);
  const draw = await drawTimes(host, rows, 60);
  host.style.height = '600px';
  const scroll = await scrollFrames(host, makeRows(4000), 240);
  (window as unknown as { __result: unknown }).__result = {
    rows: rows.length,
    layout_median_ms: +median(layout).toFixed(3),
    layout_max_ms: +max(layout).toFixed(3),
    draw_median_ms: +median(draw.times).toFixed(2),
    draw_max_ms: +max(draw.times).toFixed(2),
    draw_frame_ms: +median(draw.frames).toFixed(2),
    draw_frames_late: draw.frames.filter((f) => f > 25).length,
    tiles: draw.tiles,
    list_rows: 4000,
    list_rendered_rows: scroll.rendered,
    scroll_frames: 239,
    scroll_frame_ms: +scroll.interval.toFixed(2),
    scroll_dropped: scroll.dropped,
    scroll_longest_ms: +scroll.longest.toFixed(2),
  };
}

run().catch((e) => ((window as unknown as { __result: unknown }).__result = { error: String(e) }));
