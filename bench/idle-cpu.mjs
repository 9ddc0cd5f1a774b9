#!/usr/bin/env node
// Processor time of the app at rest on its home: the app process and its WebKit processes, read from
// /proc/PID/stat over a fixed time while nothing happens, in three states of the window:
//   focused     shown and holding the focus (metacity manages the screen)
//   unfocused   shown, another window (xmessage) holds the focus
//   minimized   iconified by the window manager
//   hidden      unmapped (xdotool windowunmap), as a tray application hides its window
// Several executables (e.g. a build before and after a change) are measured alternately, each from a
// fresh start on a fresh home, so a change of the machine's load falls on all of them alike. Measures;
// judges nothing.
//
//   node bench/idle-cpu.mjs --exe before=PATH --exe after=PATH [--rounds 3] [--seconds 30]
//        [--states focused,unfocused,minimized,hidden] [--shots DIR] [--shot-at 5,15,25]
//
// One JSON line per measurement: {round, exe, state, seconds, app, web, network, other, total, load}
// with the processes' time in % of one core (app: the executable's own process; web: its
// WebKitWebProcess; network: WebKitNetworkProcess; other: every further descendant), and the
// 1-minute load average before and after. The last lines are a Markdown table of the medians.
// With --shots, each executable's first start also leaves pictures of the home hero with its glow at
// about 5, 15 and 25 % of its way (`--shot-at`; hero-EXE-PLACE.png in DIR). `--states none` only takes
// pictures.
//
// The window runs at 1280 x 800 on a private Xvfb of 1600 x 1000 under metacity, started through
// WebKitWebDriver (the e2e harness); the driver only waits while the time is measured.

import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { once } from 'node:events';

function args(name) {
  const out = [];
  for (let i = 2; i < process.argv.length - 1; i++) if (process.argv[i] === name) out.push(process.argv[i + 1]);
  return out;
}
const arg = (name, fallback) => args(name).at(-1) ?? fallback;

const exes = args('--exe').map((entry) => {
  const at = entry.indexOf('=');
  if (at <= 0) throw new Error(`--exe wants NAME=PATH, got ${entry}`);
  return { name: entry.slice(0, at), path: resolve(entry.slice(at + 1)) };
});
if (exes.length === 0) throw new Error('name at least one --exe NAME=PATH');
const rounds = Number(arg('--rounds', 3));
const seconds = Number(arg('--seconds', 30));
const states = arg('--states', 'focused,unfocused,minimized,hidden').split(',').filter((s) => s !== 'none');
const shots = args('--shots').length ? resolve(arg('--shots')) : null;
const shotPlaces = arg('--shot-at', '5,15,25').split(',').map(Number);

const { AppSession, freshHome, sleep, startDisplay, startWindowManager, waitFor, xtool } = await import(
  '../web/tests/e2e/harness.mjs'
);

const TICKS = 100;

/** utime + stime of `pid` in clock ticks, its parent and its name; null once it has gone. */
function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const name = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { pid, name, ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

/** `root` and every process below it, with their times. */
function tree(root) {
  const all = readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .map((d) => stat(Number(d)))
    .filter(Boolean);
  const inside = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (!inside.has(p.pid) && inside.has(p.ppid)) {
        inside.add(p.pid);
        grew = true;
      }
    }
  }
  return all.filter((p) => inside.has(p.pid));
}

const kindOf = (p, root) =>
  p.pid === root ? 'app' : p.name.startsWith('WebKitWebProces') ? 'web' : p.name.startsWith('WebKitNetwork') ? 'network' : 'other';

const load = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

/** % of one core that each kind of process used over `secs` seconds. */
async function measure(root, secs) {
  const first = new Map(tree(root).map((p) => [p.pid, p]));
  const t0 = process.hrtime.bigint();
  await sleep(secs * 1000);
  const last = tree(root);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const out = { app: 0, web: 0, network: 0, other: 0 };
  for (const p of last) {
    const used = p.ticks - (first.get(p.pid)?.ticks ?? 0);
    out[kindOf(p, root)] += (100 * used) / TICKS / wall;
  }
  for (const k of Object.keys(out)) out[k] = Math.round(out[k] * 10) / 10;
  out.total = Math.round((out.app + out.web + out.network + out.other) * 10) / 10;
  return out;
}

async function appWindow(display) {
  const ids = await waitFor(
    async () => (await xtool(display, 'xdotool', 'search', '--onlyvisible', '--class', 'varnholme').catch(() => '')).trim(),
    { what: 'the app window' },
  );
  return ids.split('\n')[0];
}

/** Another window that takes the focus, as a user's editor would. */
async function focusThief(display) {
  const proc = spawn('xmessage', ['-name', 'thief', '-geometry', '300x80+1250+880', 'elsewhere'], {
    env: { ...process.env, DISPLAY: display.display },
    stdio: 'ignore',
  });
  const id = await waitFor(
    async () => (await xtool(display, 'xdotool', 'search', '--onlyvisible', '--classname', 'thief').catch(() => '')).trim(),
    { what: 'the other window' },
  );
  await xtool(display, 'xdotool', 'windowactivate', '--sync', id.split('\n')[0]);
  return async () => {
    proc.kill();
    await once(proc, 'exit');
  };
}

/** Where the hero's glow is, in % of its way (0 to 100). */
const glowAt = (app) =>
  app.exec(() => Number.parseFloat(getComputedStyle(document.querySelector('.home-hero')).backgroundPosition));

/**
 * Pictures of the hero with its glow held at about `targets` % of its way (files hero-EXE-N.png in
 * DIR; the exact place is in the name). Where the style sheet plays the glow, its animation is paused
 * and set to the moment of the target on the way forth; where the page steps it, the bench waits for
 * the first step at or past the target and holds it there by giving the focus to another window.
 */
async function heroShots(app, display, name) {
  mkdirSync(shots, { recursive: true });
  for (const target of shotPlaces) {
    const css = await app.exec((at) => {
      const anim = document
        .querySelector('.home-hero')
        .getAnimations()
        .find((a) => a.animationName === 'vn-ambient');
      if (!anim) return false;
      // ease-in-out inverted by bisection: the time of the 14 s way at which the glow is at `at` %.
      const ease = (t) => {
        let lo = 0;
        let hi = 1;
        for (let i = 0; i < 40; i++) {
          const s = (lo + hi) / 2;
          const x = 3 * (1 - s) * (1 - s) * s * 0.42 + 3 * (1 - s) * s * s * 0.58 + s * s * s;
          if (x < t) lo = s;
          else hi = s;
        }
        const s = (lo + hi) / 2;
        return 3 * (1 - s) * s * s + s * s * s;
      };
      let lo = 0;
      let hi = 1;
      for (let i = 0; i < 40; i++) {
        const mid = (lo + hi) / 2;
        if (ease(mid) * 100 < at) lo = mid;
        else hi = mid;
      }
      anim.pause();
      anim.currentTime = lo * 14_000;
      return true;
    }, target);
    let release = async () => {};
    if (!css) {
      await waitFor(
        async () => {
          const at = await glowAt(app);
          return at >= target && at < target + 6;
        },
        { what: `the glow at ${target} %`, interval: 20, timeout: 120_000 },
      );
      release = await focusThief(display);
    }
    const at = await glowAt(app);
    const rect = await app.exec(() => {
      const r = document.querySelector('.home-hero').getBoundingClientRect();
      return [r.left, r.top, r.width, r.height].map(Math.round);
    });
    const page = await app.screenshot(`idle-page-${name}`);
    const [x, y, w, h] = rect;
    const file = join(shots, `hero-${name}-${at.toFixed(1)}.png`);
    execFileSync('convert', [page, '-crop', `${w}x${h}+${x}+${y}`, '+repage', file]);
    if (css) {
      await app.exec(() =>
        document
          .querySelector('.home-hero')
          .getAnimations()
          .filter((a) => a.animationName === 'vn-ambient')
          .forEach((a) => a.play()),
      );
    }
    await release();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
};

const results = [];
const shotTaken = new Set();
for (let round = 0; round < rounds; round++) {
  for (const exe of round % 2 === 0 ? exes : [...exes].reverse()) {
    const display = await startDisplay({ width: 1600, height: 1000 });
    const manager = await startWindowManager(display);
    const home = freshHome();
    let app;
    try {
      app = await AppSession.launch({ display, home, binary: exe.path });
      await app.waitForElement('.home-hero');
      await app.settle();
      const id = await appWindow(display);
      await xtool(display, 'xdotool', 'windowactivate', '--sync', id);
      await waitFor(() => app.exec(() => document.hasFocus()), { what: 'the page to hold the focus' });
      if (shots && !shotTaken.has(exe.name)) {
        shotTaken.add(exe.name);
        await heroShots(app, display, exe.name);
      }
      for (const state of states) {
        let undo = async () => {};
        if (state === 'unfocused') {
          undo = await focusThief(display);
          await waitFor(async () => !(await app.exec(() => document.hasFocus())), { what: 'the page to lose the focus' });
        } else if (state === 'minimized') {
          await xtool(display, 'xdotool', 'windowminimize', '--sync', id);
          undo = async () => {
            await xtool(display, 'xdotool', 'windowactivate', '--sync', id);
          };
        } else if (state === 'hidden') {
          await xtool(display, 'xdotool', 'windowunmap', '--sync', id);
          undo = async () => {
            await xtool(display, 'xdotool', 'windowmap', '--sync', id);
            await xtool(display, 'xdotool', 'windowactivate', '--sync', id);
          };
        } else if (state !== 'focused') {
          throw new Error(`unknown state ${state}`);
        }
        // Whatever the change set going ends first.
        await sleep(2000);
        const before = load();
        const used = await measure(app.pid, seconds);
        const line = { round, exe: exe.name, state, seconds, ...used, load: [before, load()] };
        results.push(line);
        console.log(JSON.stringify(line));
        await undo();
        await sleep(1000);
      }
    } finally {
      await app?.close().catch(() => {});
      home.remove();
      await manager.stop();
      await display.stop();
    }
  }
}

if (results.length === 0) process.exit(0);
console.log('');
console.log('| executable | window | app % | web process % | together % | runs |');
console.log('|---|---|---:|---:|---:|---:|');
for (const state of states) {
  for (const exe of exes) {
    const mine = results.filter((r) => r.exe === exe.name && r.state === state);
    const cell = (k) => median(mine.map((r) => r[k])).toFixed(1);
    console.log(`| ${exe.name} | ${state} | ${cell('app')} | ${cell('web')} | ${cell('total')} | ${mine.length} |`);
  }
}
const loads = results.flatMap((r) => r.load);
console.log(`\nload average (1 min) during the runs: ${Math.min(...loads)}–${Math.max(...loads)}`);
