#!/usr/bin/env node
// Start-up of the real window on a data directory of N registered, scanned volumes: from the
// process's start to the page's first paint, and to the frame in which SELECTOR matches COUNT shown
// elements, up to the moment GTK has drawn that frame on the screen. Side by side, in alternating runs
// started the same way, with two floors:
//   --floor BIN      a bare WebKitGTK window (varnholme-bare-window) showing a static page of COUNT
//                    plain cards served from embedded files as the app serves its own: WebKit's own
//                    start-up with the lightest page;
//   --home-floor     the same bare window showing the app's own home as static markup (captured from
//                    the app once the home has settled) with the app's embedded styles and no script:
//                    WebKit's cost of drawing this very page, which no change of the app's code moves.
// Measures; judges nothing.
//
//   node bench/window-start.mjs [--exe build/desktop/varnholme] [--volumes 20] [--runs 10]
//        [--selector '.vol-card'] [--count <volumes>] [--floor build/bench/varnholme-bare-window]
//        [--home-floor] [--draw-log build/bench/varnholme-draw-log.so]
//
// Each run starts the executable through WebKitWebDriver (the e2e harness) on a private Xvfb at
// 1600 x 1000 and prints one JSON line; the last line is the medians. Times are in ms:
//   session   process start -> the driver's session exists (the main loop runs)
//   navigate  process start -> the page's navigation begins (WebKit's processes are up)
//   bundle    process start -> the document's DOMContentLoaded has ended (the module bundle has run)
//   paint     process start -> first contentful paint of the page
//   shown     process start -> the animation frame whose callback first finds COUNT shown elements
//             matching SELECTOR (they are laid out, not yet drawn)
//   drawn     process start -> the callback of the frame after it, which WebKit runs once the frame
//             holding them was painted
//   screen    process start -> GTK has finished drawing the first frame of the window after the
//             page's paint that held the elements (from varnholme-draw-log.so, preloaded): what the
//             user waits for. Where the elements were there at the first look (`shown_bound`, a static
//             page), that paint is the first contentful one.
//   list      one volumes_list through the page's bridge once the window runs (median of 5), to tell
//             the command's own cost from the start-up's (the app only)
// The process start comes from /proc/PID/stat (10 ms ticks), so every figure carries up to ~10 ms.
// `shown_bound` is true when the elements were already there at the first look, so `shown` and
// `drawn` are upper bounds (the page was busy before the driver's script could run).

import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

process.env.VARNHOLME_EXE = resolve(arg('--exe', process.env.VARNHOLME_EXE ?? 'build/desktop/varnholme'));
const { AppSession, freshHome, startDisplay } = await import('../web/tests/e2e/harness.mjs');

const volumes = Number(arg('--volumes', 20));
const runs = Number(arg('--runs', 10));
const selector = arg('--selector', '.vol-card');
const count = Number(arg('--count', volumes));
const floor = arg('--floor', null);
const homeFloor = process.argv.includes('--home-floor');
const drawLog = resolve(arg('--draw-log', 'build/bench/varnholme-draw-log.so'));
if (homeFloor && !floor) throw new Error('--home-floor needs --floor (the bare window binary)');
if (!existsSync(drawLog)) throw new Error(`${drawLog} is missing: build the target varnholme-draw-log`);
const TICKS_PER_SECOND = 100;

/** Wall-clock ms (as the page's Date.now) at which process `pid` started. */
function processStartWallMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const startTicks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptimeSeconds = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const bootWallMs = Date.now() - uptimeSeconds * 1000;
  return bootWallMs + (startTicks / TICKS_PER_SECOND) * 1000;
}

/** Registers and scans `n` small folders through the bridge, in one start of the app. */
async function fillDataDirectory(display, home, n) {
  const app = await AppSession.launch({ display, home });
  try {
    for (let i = 0; i < n; i++) {
      const root = home.tree(`volume-${String(i).padStart(2, '0')}`, {
        'notes.txt': 'x'.repeat(100 + i),
        photos: { 'a.jpg': 'y'.repeat(1000 * (i + 1)) },
      });
      const volume = await app.invoke('volume_add', { path: root });
      await app.scan(volume.id);
    }
  } finally {
    await app.close();
  }
}

/** The app's home once it has settled, as a static page: its markup, its styles, no script. */
async function captureHomePage(display, home, file) {
  const app = await AppSession.launch({ display, home });
  try {
    await app.execAsync(watchShown, selector, count);
    // The entrance has ended and every answer of the home is in.
    await new Promise((done) => setTimeout(done, 2000));
    const page = await app.exec(() => ({
      theme: document.documentElement.getAttribute('data-theme') ?? 'dark',
      root: document.getElementById('root').outerHTML,
    }));
    writeFileSync(
      file,
      `<!doctype html>\n<html lang="tr" data-theme="${page.theme}">\n<head>\n<meta charset="UTF-8">\n` +
        `<meta name="viewport" content="width=device-width, initial-scale=1.0">\n<title>Varnholme</title>\n` +
        `<link rel="stylesheet" crossorigin href="/assets/app.css">\n</head>\n<body>\n${page.root}\n</body>\n</html>\n`,
    );
  } finally {
    await app.close();
  }
}

/** Wall-clock ms of each frame GTK finished drawing in process `pid`, from the preloaded log. */
function drawsOf(logFile, pid) {
  if (!existsSync(logFile)) return [];
  return readFileSync(logFile, 'utf8')
    .split('\n')
    .map((line) => line.split(' '))
    .filter(([p]) => Number(p) === pid)
    .map(([, at]) => Number(at));
}

/** In the page: waits for the frame in which the elements are shown, and for the one after it. */
function watchShown(css, wanted) {
  return new Promise((done) => {
    let first = true;
    const now = () => performance.timeOrigin + performance.now();
    const look = () => {
      const shown = Array.from(document.querySelectorAll(css)).filter((el) => el.getBoundingClientRect().height > 0);
      if (shown.length >= wanted) {
        const at = now();
        const bound = first;
        requestAnimationFrame(() => done({ at, drawn: now(), bound }));
        return;
      }
      first = false;
      requestAnimationFrame(look);
    };
    look();
  });
}

function timeVolumesList() {
  return (async () => {
    const times = [];
    for (let i = 0; i < 5; i++) {
      const t0 = performance.now();
      await window.__VARNHOLME__.invoke('volumes_list', {});
      times.push(performance.now() - t0);
    }
    return times.sort((a, b) => a - b)[2];
  })();
}

/** Wall-clock ms at which the navigation began and the module bundle had run. */
function pagePhases() {
  const nav = performance.getEntriesByType('navigation')[0];
  return { navigate: performance.timeOrigin, bundle: nav ? performance.timeOrigin + nav.domContentLoadedEventEnd : null };
}

function firstPaint() {
  const entry = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
  return entry ? performance.timeOrigin + entry.startTime : null;
}

const median = (xs) => {
  const s = xs.filter((x) => x !== null).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
};
const round = (x) => (x === null ? null : Math.round(x));

const display = await startDisplay({ width: 1600, height: 1000 });
const home = freshHome();
try {
  await fillDataDirectory(display, home, volumes);
  const homePage = join(home.root, 'home-page.html');
  if (homeFloor) await captureHomePage(display, home, homePage);
  const kinds = ['app', ...(floor ? ['floor'] : []), ...(homeFloor ? ['home'] : [])];
  const launchArgs = {
    app: {},
    floor: { binary: floor && resolve(floor) },
    home: { binary: floor && resolve(floor), args: ['--page', homePage] },
  };
  const results = [];
  for (let run = 0; run < runs; run++) {
    // Alternating, so a change in the machine's load falls on both alike.
    for (const kind of run % 2 === 0 ? kinds : [...kinds].reverse()) {
      const draws = join(home.root, `draws-${run}-${kind}.log`);
      const env = { LD_PRELOAD: drawLog, VARNHOLME_DRAW_LOG: draws };
      const app = await AppSession.launch({ display, home, env, ...launchArgs[kind] });
      const sessionAt = Date.now();
      try {
        const start = processStartWallMs(app.pid);
        const shown = await app.execAsync(watchShown, selector, count);
        const paint = await app.waitForScript(firstPaint, { what: 'first contentful paint' });
        const list = kind === 'app' ? await app.execAsync(timeVolumesList) : null;
        const phases = await app.exec(pagePhases);
        // The paint that held the elements: theirs, or the first one where they were there from the start.
        const heldAt = shown.bound ? paint : shown.at;
        const screen = drawsOf(draws, app.pid).find((at) => at >= heldAt) ?? null;
        const result = {
          run,
          kind,
          session: round(sessionAt - start),
          navigate: round(phases.navigate - start),
          bundle: phases.bundle === null ? null : round(phases.bundle - start),
          paint: round(paint - start),
          shown: round(shown.at - start),
          drawn: round(shown.drawn - start),
          screen: screen === null ? null : round(screen - start),
          shown_bound: shown.bound,
          list: list === null ? null : Math.round(list * 10) / 10,
        };
        results.push(result);
        console.log(JSON.stringify(result));
      } finally {
        await app.close();
      }
    }
  }
  const medians = (kind) => {
    const of = results.filter((r) => r.kind === kind);
    const m = (key) => median(of.map((r) => r[key]));
    return {
      median_session: m('session'),
      median_navigate: m('navigate'),
      median_bundle: m('bundle'),
      median_paint: m('paint'),
      median_shown: m('shown'),
      median_drawn: m('drawn'),
      median_screen: m('screen'),
      median_list: m('list'),
      bounds: of.filter((r) => r.shown_bound).length,
    };
  };
  const app = medians('app');
  const summary = { volumes, runs, selector, count, ...app };
  const ratio = (a, b) => (a === null || b === null ? null : Math.round((a / b) * 100) / 100);
  if (floor) {
    summary.floor = medians('floor');
    summary.drawn_over_floor = ratio(app.median_drawn, summary.floor.median_drawn);
    summary.screen_over_floor = ratio(app.median_screen, summary.floor.median_screen);
  }
  if (homeFloor) {
    summary.home = medians('home');
    summary.screen_over_home = ratio(app.median_screen, summary.home.median_screen);
  }
  console.log(JSON.stringify(summary));
} finally {
  home.remove();
  await display.stop();
}
