#!/usr/bin/env node
// The first scan of a folder inside the real window, side by side with the same job alone
// (varnholme-first-scan), in alternating rounds over one tree. Measures; judges nothing.
//
//   node bench/window-scan.mjs --tree DIR [--rounds 3] [--exe build/desktop/varnholme]
//        [--first-scan build/bench/varnholme-first-scan]
//
// The window: a fresh home, the folder registered, the home screen shown; then a click on the
// folder card's "Yeniden tara", as a user starts it, and the page follows the scan's progress on the
// items screen until its `scan_finished` event reaches the page. `ms` runs from the click to that
// event. The app process's memory is read from /proc every 50 ms: `rest_mb` just before the click
// (the window up and idle for 2 s), `peak_mb` the largest seen until the end, and `web_peak_mb` the
// same for WebKit's web process (the page), apart; `events` the "job_progress" events the page received
// on the way, and `estimate_ms` the time until the first one that carries the expected total.
// The job alone: `ms` is the wall time of the process, `peak_mb` its maximum resident set.

import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const repo = resolve(new URL('..', import.meta.url).pathname);
process.env.VARNHOLME_EXE = resolve(arg('--exe', process.env.VARNHOLME_EXE ?? join(repo, 'build/desktop/varnholme')));
const { AppSession, freshHome, startDisplay, waitFor } = await import('../web/tests/e2e/harness.mjs');

const tree = arg('--tree', null);
if (!tree) throw new Error('usage: window-scan.mjs --tree DIR [--rounds N]');
const rounds = Number(arg('--rounds', 3));
const firstScan = resolve(arg('--first-scan', join(repo, 'build/bench/varnholme-first-scan')));

const MB = 1024 * 1024;
const PAGE = 4096;

/** Resident bytes of process `pid` (0 once gone). */
function rss(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ')[1]) * PAGE;
  } catch {
    return 0;
  }
}

/** Processes whose parent is `pid` and whose command name starts with `prefix`. */
function children(pid, prefix) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && comm.startsWith(prefix)) out.push(Number(name));
    } catch {
      // Gone in between.
    }
  }
  return out;
}

/** In the page: listens for the end of the next scan, then clicks the card's rescan button. */
function startFromCard() {
  return (async () => {
    const bridge = window.__VARNHOLME__;
    window.__benchScan = { done: null, events: 0, estimated: null };
    await bridge.listen('job_progress', (p) => {
      window.__benchScan.events += 1;
      if (window.__benchScan.estimated === null && p.bytes_total != null) window.__benchScan.estimated = performance.now();
    });
    await bridge.listen('scan_finished', (p) => {
      if (!window.__benchScan.done) window.__benchScan.done = { ...p, at: performance.now(), events: window.__benchScan.events };
    });
    const button = Array.from(document.querySelectorAll('.vol-card button')).find((b) => b.textContent.trim() === 'Yeniden tara');
    if (!button) throw new Error('no "Yeniden tara" on the card');
    window.__benchScan.clicked = performance.now();
    button.click();
    return true;
  })();
}

async function windowRound(display) {
  const home = freshHome();
  try {
    const app = await AppSession.launch({ display, home });
    try {
      await app.invoke('volume_add', { path: resolve(tree) });
      await app.refresh();
      await app.waitForElement('.vol-card');
      await new Promise((ok) => setTimeout(ok, 2000));
      const web = children(app.pid, 'WebKitWebProces');
      const rest = rss(app.pid);
      let peak = rest;
      let webPeak = web.reduce((s, p) => s + rss(p), 0);
      const sampler = setInterval(() => {
        peak = Math.max(peak, rss(app.pid));
        webPeak = Math.max(webPeak, web.reduce((s, p) => s + rss(p), 0));
      }, 50);
      try {
        await app.execAsync(startFromCard);
        const done = await waitFor(() => app.exec(() => {
          const b = window.__benchScan;
          return b.done && { ...b.done, ms: b.done.at - b.clicked, estimate_ms: b.estimated === null ? null : b.estimated - b.clicked };
        }), {
          timeout: 60 * 60_000,
          interval: 200,
          what: 'the scan',
        });
        return {
          ms: Math.round(done.ms),
          estimate_ms: done.estimate_ms === null ? null : Math.round(done.estimate_ms),
          events: done.events,
          rest_mb: Math.round(rest / MB),
          peak_mb: Math.round(peak / MB),
          web_peak_mb: Math.round(webPeak / MB),
          files: done.files_seen,
          dirs: done.dirs_seen,
        };
      } finally {
        clearInterval(sampler);
      }
    } finally {
      await app.close();
    }
  } finally {
    home.remove();
  }
}

function jobRound() {
  const home = freshHome();
  try {
    const t0 = process.hrtime.bigint();
    const run = spawnSync('/usr/bin/time', ['-f', 'maxrss_kb=%M', firstScan, resolve(tree)], {
      env: { ...process.env, ...home.env() },
      encoding: 'utf8',
    });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (run.status !== 0) throw new Error(`varnholme-first-scan failed: ${run.stderr}`);
    const kb = Number(/maxrss_kb=(\d+)/.exec(run.stderr)[1]);
    const line = JSON.parse(run.stdout.trim().split('\n').pop());
    return { ms: Math.round(ms), peak_mb: Math.round(kb / 1024), files: line.files_seen ?? line.files, dirs: line.dirs_seen ?? line.dirs };
  } finally {
    home.remove();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
};
const load = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

const display = await startDisplay({ width: 1600, height: 1000 });
try {
  const results = [];
  for (let round = 0; round < rounds; round++) {
    for (const kind of round % 2 === 0 ? ['window', 'job'] : ['job', 'window']) {
      const before = load();
      const r = kind === 'window' ? await windowRound(display) : jobRound();
      const line = { round, kind, ...r, load: [before, load()] };
      results.push(line);
      console.log(JSON.stringify(line));
    }
  }
  const of = (kind, key) => median(results.filter((r) => r.kind === kind).map((r) => r[key]));
  const windowMs = of('window', 'ms');
  const jobMs = of('job', 'ms');
  console.log(
    JSON.stringify({
      tree: resolve(tree),
      rounds,
      window_ms: windowMs,
      job_ms: jobMs,
      window_over_job: Math.round((windowMs / jobMs) * 100) / 100,
      window_rest_mb: of('window', 'rest_mb'),
      window_peak_mb: of('window', 'peak_mb'),
      window_peak_over_rest_mb: of('window', 'peak_mb') - of('window', 'rest_mb'),
      web_peak_mb: of('window', 'web_peak_mb'),
      job_peak_mb: of('job', 'peak_mb'),
    }),
  );
} finally {
  await display.stop();
}
