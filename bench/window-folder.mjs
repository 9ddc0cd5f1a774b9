#!/usr/bin/env node
// Opening folders of a large index in the real window: from a click to the drawn frame that shows
// the folder's rows. Measures; judges nothing.
//
//   node bench/window-folder.mjs [--exe build/desktop/varnholme] [--entries 1000000] [--tree DIR]
//        [--runs 5]
//
// Makes a tree of ENTRIES entries with varnholme-make-tree (or takes DIR as it is), registers it in a
// fresh home and scans it through the page's bridge, then, RUNS times, from the home screen:
//   open     a click on the volume card's "Son indeksi aç" -> the root's rows shown
//   then one figure per folder on the way from the root to the folder with the most entries, each a
//   click on its row -> its rows shown (the row is scrolled into view first; that is not timed).
// Clicks are made in the page and frames watched with requestAnimationFrame, so the driver's own
// round trips are not counted. Two clocks stop per click: `dom` in the animation frame whose callback
// first finds the rows in the document (they are in, not yet drawn), and `frame` at the callback of
// the frame after it, which WebKit runs only once the frame holding the rows has been drawn: the
// time the user waits. One JSON line per run, then the medians, and `command_ms`: the
// median of 5 `query_children` of each of those folders through the page's bridge alone, to tell
// the backend's share from the page's.

import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const repo = resolve(new URL('..', import.meta.url).pathname);
process.env.VARNHOLME_EXE = resolve(arg('--exe', process.env.VARNHOLME_EXE ?? join(repo, 'build/desktop/varnholme')));
const { AppSession, freshHome, startDisplay, waitFor } = await import('../web/tests/e2e/harness.mjs');

const entries = Number(arg('--entries', 1_000_000));
const runs = Number(arg('--runs', 5));
const givenTree = arg('--tree', null);

/** The path from `root` to its folder with the most entries, as a list of names. */
function widestFolder(root) {
  let best = { count: -1, path: [] };
  const walk = (dir, path) => {
    const list = readdirSync(dir, { withFileTypes: true });
    if (list.length > best.count) best = { count: list.length, path };
    for (const e of list) if (e.isDirectory()) walk(join(dir, e.name), [...path, e.name]);
  };
  walk(root, []);
  return best;
}

/** In the page: clicks `target` (a selector, or the folder row named so) and times its rows' frame. */
function clickToRows(target, isRow) {
  return new Promise((done, fail) => {
    const rows = () => document.querySelectorAll('.browse-view .folder-row, .folder-list .folder-row');
    const find = () => {
      if (!isRow) return document.querySelector(target);
      return Array.from(document.querySelectorAll('.folder-row')).find(
        (r) => r.querySelector('.folder-row-name')?.textContent === target,
      );
    };
    const list = document.querySelector('[aria-label="Klasör listesi"]');
    // Bring the row into the document first: a windowed list holds only what is near its view.
    const seek = (tries) => {
      const el = find();
      if (el) return start(el);
      if (!list || tries > 400) return fail(new Error(`no row ${target}`));
      list.scrollTop += list.clientHeight;
      requestAnimationFrame(() => seek(tries + 1));
    };
    const start = (el) => {
      const before = new Set(rows());
      const current = () => document.querySelector('.crumb.is-current')?.textContent ?? '';
      const t0 = performance.now();
      el.click();
      const look = () => {
        const now = rows();
        const fresh = now.length > 0 && !now[0].isConnected === false && !before.has(now[0]);
        if (fresh && (!isRow || current() === target)) {
          const dom = performance.now() - t0;
          // This frame draws the rows; the next frame's callback runs after it was drawn.
          requestAnimationFrame(() => done({ ms: performance.now() - t0, dom, rows: now.length }));
          return;
        }
        if (performance.now() - t0 > 60_000) return fail(new Error(`rows of ${target} never shown`));
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    };
    seek(0);
  });
}

/** In the page: the median round trip of `query_children` for the root and each folder on `names`. */
function commandTimes(volumeId, names) {
  return (async () => {
    const bridge = window.__VARNHOLME__;
    const timed = async (parentId) => {
      const times = [];
      let rows;
      for (let i = 0; i < 5; i++) {
        const t0 = performance.now();
        ({ rows } = await bridge.invoke('query_children', { volumeId, parentId }));
        times.push(performance.now() - t0);
      }
      return { rows, ms: times.sort((a, b) => a - b)[2] };
    };
    let step = await timed(null);
    const out = { open: step.ms };
    for (const name of names) {
      const folder = step.rows.find((r) => r.is_dir && r.name === name);
      step = await timed(folder.id);
      out[name] = step.ms;
    }
    return out;
  })();
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
};

const scratch = givenTree ? null : mkdtempSync(join(tmpdir(), 'varnholme-folder-bench-'));
const tree = givenTree ? resolve(givenTree) : join(scratch, 'tree');
if (!givenTree) {
  const made = spawnSync(join(repo, 'bench/make-tree'), [tree, String(entries)], { stdio: 'inherit' });
  if (made.status !== 0) throw new Error('make-tree failed');
}
const widest = widestFolder(tree);
console.error(`widest folder: ${widest.path.join('/') || '(root)'} with ${widest.count} entries`);

const display = await startDisplay({ width: 1600, height: 1000 });
const home = freshHome();
try {
  const app = await AppSession.launch({ display, home });
  try {
    const volume = await app.invoke('volume_add', { path: tree });
    // The scan of a large tree outlasts any one script's time-out: it is started by one script and
    // its end watched by short ones.
    const t0 = Date.now();
    await app.execAsync(async (id) => {
      const bridge = window.__VARNHOLME__;
      window.__benchScan = { done: null, early: [] };
      await bridge.listen('scan_finished', (p) => {
        if (window.__benchScan.jobId === undefined) window.__benchScan.early.push(p);
        else if (p.job_id === window.__benchScan.jobId) window.__benchScan.done = p;
      });
      const jobId = await bridge.invoke('scan_start', { volumeId: id });
      window.__benchScan.jobId = jobId;
      window.__benchScan.done = window.__benchScan.early.find((p) => p.job_id === jobId) ?? null;
      return jobId;
    }, volume.id);
    const finished = await waitFor(() => app.exec(() => window.__benchScan.done), {
      timeout: 60 * 60_000,
      interval: 500,
      what: 'the scan',
    });
    console.error(`scan: ${finished.state ?? JSON.stringify(finished)} in ${Date.now() - t0} ms`);
    await app.refresh();
    const results = [];
    for (let run = 0; run < runs; run++) {
      await app.click(await app.waitForElement('.side-nav .side-item[title="Tarama"]'));
      await app.waitForElement('.vol-card');
      const steps = { open: await app.execAsync(clickToRows, '.vol-card-actions .btn-primary', false) };
      for (const name of widest.path) steps[name] = await app.execAsync(clickToRows, name, true);
      const line = {
        run,
        ...Object.fromEntries(
          Object.entries(steps).map(([k, v]) => [k, { ms: Math.round(v.ms), dom: Math.round(v.dom), rows: v.rows }]),
        ),
      };
      results.push(line);
      console.log(JSON.stringify(line));
    }
    const keys = Object.keys(results[0]).filter((k) => k !== 'run');
    const commands = await app.execAsync(commandTimes, volume.id, widest.path);
    console.log(JSON.stringify({
      entries: givenTree ? null : entries,
      widest: { path: widest.path.join('/'), entries: widest.count },
      median_ms: Object.fromEntries(keys.map((k) => [k, median(results.map((r) => r[k].ms))])),
      median_dom_ms: Object.fromEntries(keys.map((k) => [k, median(results.map((r) => r[k].dom))])),
      command_ms: Object.fromEntries(keys.map((k) => [k, Math.round(commands[k] * 10) / 10])),
    }));
  } finally {
    await app.close();
  }
} finally {
  home.remove();
  await display.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
}
