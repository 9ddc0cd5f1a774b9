// An idle window keeps still. Where WebKit draws in software (no GPU render node opens, as here under
// Xvfb) the home's glow moves in a few steps a second instead of repainting the hero every frame; it
// waits while the window is unfocused, minimized or hidden; and no endless animation runs on any
// screen once its work is over. Window state changed by a real window manager (metacity) and X
// clients, as a user's desktop changes it.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { closeSync, openSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, freshHome, startDisplay, startWindowManager, waitFor, xtool } from './harness.mjs';
import { appWindow, pageOrigin } from './xwindow.mjs';

/** Whether this process could open a GPU render node, as the shell decides. */
function renderNodeOpens() {
  let names = [];
  try {
    names = readdirSync('/dev/dri').filter((n) => n.startsWith('renderD'));
  } catch {
    return false;
  }
  return names.some((n) => {
    try {
      closeSync(openSync(join('/dev/dri', n), 'r+'));
      return true;
    } catch {
      return false;
    }
  });
}

const software = !renderNodeOpens();

/**
 * In the page: the hero's glow position for `ms`, as each write of the hero's style and the position
 * it gives, with the time of the write; `first` is where the glow was at the start. With `later` the
 * watch is only started, and its answer kept in window.__e2eGlow.
 */
function watchGlow(ms, later = false) {
  const watch = new Promise((done) => {
    const hero = document.querySelector('.home-hero');
    const start = performance.now();
    const first = getComputedStyle(hero).backgroundPosition;
    const changes = [];
    const observer = new MutationObserver(() => {
      const now = getComputedStyle(hero).backgroundPosition;
      if (now !== (changes.at(-1)?.[1] ?? first)) changes.push([Math.round(performance.now() - start), now]);
    });
    observer.observe(hero, { attributes: true, attributeFilter: ['style'] });
    setTimeout(() => {
      observer.disconnect();
      const last = getComputedStyle(hero).backgroundPosition;
      done({ first, last, changes });
    }, ms);
  });
  if (!later) return watch;
  window.__e2eGlow = watch;
  return null;
}

/** Endless animations running in the page, as "keyframes on element classes". */
function endlessRunning() {
  return document
    .getAnimations()
    .filter((a) => a.playState === 'running' && a.effect.getComputedTiming().iterations === Infinity)
    .map((a) => `${a.animationName} on ${a.effect.target?.className}`);
}

describe('the window at rest, under metacity', () => {
  let display;
  let manager;
  let home;
  let app;
  let id;

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    manager = await startWindowManager(display);
    home = freshHome();
    app = await AppSession.launch({ display, home });
    await app.waitForElement('.home-hero');
    id = await appWindow(display);
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await manager?.stop();
    await display?.stop();
  });

  const focusApp = async () => {
    await xtool(display, 'xdotool', 'windowactivate', '--sync', id);
    await app.waitForScript(() => document.hasFocus() && !document.documentElement.hasAttribute('data-window-rest'), {
      what: 'the page awake with the focus',
    });
  };
  const resting = (what) =>
    app.waitForScript(() => document.documentElement.hasAttribute('data-window-rest'), { what: `the page at rest ${what}` });

  test('the page is told how its frames are drawn', async () => {
    assert.equal(await app.exec(() => window.__VARNHOLME__.drawing), software ? 'software' : 'gpu');
  });

  test('the glow steps while the window has the focus and waits while it is unfocused, minimized or hidden', async (t) => {
    if (!software) return t.skip('a GPU draws here: the style sheet plays the glow');
    await app.settle();
    await focusApp();
    assert.deepEqual(await app.exec(endlessRunning), [], 'no animation repaints the hero every frame');
    const moving = await app.execAsync(watchGlow, 3000);
    assert.ok(moving.changes.length >= 2, `the glow moves: ${JSON.stringify(moving)}`);
    const times = moving.changes.map(([at]) => at);
    const gaps = times.slice(1).map((at, i) => at - times[i]);
    assert.ok(Math.min(...gaps) >= 200, `a few steps a second, not every frame: ${JSON.stringify(moving.changes)}`);

    const still = async (what) => {
      const seen = await app.execAsync(watchGlow, 1500);
      assert.deepEqual([seen.changes, seen.last], [[], seen.first], `the glow waits while the window is ${what}`);
      return seen.first;
    };

    // Another client's window takes the focus.
    const other = spawn('xmessage', ['-name', 'elsewhere', '-geometry', '300x80+1250+880', 'elsewhere'], {
      env: { ...process.env, DISPLAY: display.display },
      stdio: 'ignore',
    });
    try {
      const otherId = await waitFor(
        async () => (await xtool(display, 'xdotool', 'search', '--onlyvisible', '--classname', 'elsewhere').catch(() => '')).trim(),
        { what: 'the other window' },
      );
      await xtool(display, 'xdotool', 'windowactivate', '--sync', otherId.split('\n')[0]);
      await resting('behind another window');
      assert.equal(await app.exec(() => document.visibilityState), 'visible');
      const stoppedAt = await still('unfocused');
      // Watched from before the focus comes back, so the first step after it is seen.
      await app.exec(watchGlow, 3000, true);
      await xtool(display, 'xdotool', 'windowactivate', '--sync', id);
      const resumed = await app.execAsync(() => window.__e2eGlow);
      assert.equal(resumed.first, stoppedAt);
      assert.ok(resumed.changes.length >= 1, 'the glow moves again with the focus back');
      const percent = (text) => Number.parseFloat(text);
      assert.ok(
        Math.abs(percent(resumed.changes[0][1]) - percent(stoppedAt)) < 5,
        `it goes on from where it stopped: ${stoppedAt} then ${JSON.stringify(resumed.changes)}`,
      );
    } finally {
      other.kill();
      await once(other, 'exit');
    }

    await xtool(display, 'xdotool', 'windowminimize', '--sync', id);
    await resting('minimized');
    await still('minimized');
    await focusApp();

    await xtool(display, 'xdotool', 'windowunmap', '--sync', id);
    await resting('hidden');
    await still('hidden');
    await xtool(display, 'xdotool', 'windowmap', '--sync', id);
    await focusApp();
  });

  test('once scanning and hashing are over, no endless animation runs on any screen', async () => {
    const root = home.tree('kopyalar', { 'a.txt': 'aynı '.repeat(300), alt: { 'b.txt': 'aynı '.repeat(300) } });
    const volume = await app.invoke('volume_add', { path: root });
    await app.refresh();
    await app.waitForElement('.vol-card');
    await app.record('scan_finished');
    await app.clickByText('.vol-card button', 'Yeniden tara');
    await app.waitForEvent('scan_finished', (p) => p.volume_id === volume.id);
    await app.nav('Yinelenenler');
    await app.click(await app.waitForElement('.dup-controls .btn-primary:not([disabled])', { text: 'Hash başlat' }));
    await app.waitForElement('.dup-page .banner-ok', { text: 'Hash tamamlandı' });
    await focusApp();
    for (const entry of ['Tarama', 'Öğeler', 'Yinelenenler', 'Ayarlar']) {
      await app.nav(entry);
      await app.settle();
      const expected = !software && entry === 'Tarama' ? ['vn-ambient on card home-hero rise'] : [];
      assert.deepEqual(await app.exec(endlessRunning), expected, entry);
    }
    // A pointer resting on the primary button: its sheen sweeps, and where frames cost processor time
    // it comes to rest.
    await app.nav('Tarama');
    await app.settle();
    const origin = await pageOrigin(app, display, id);
    const button = await app.exec(() => {
      const r = document.querySelector('.home-hero-actions .btn-primary').getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    });
    await xtool(display, 'xdotool', 'mousemove', String(origin.x + button.x), String(origin.y + button.y));
    await app.waitForScript(() => document.querySelector('.home-hero-actions .btn-primary').matches(':hover'), {
      what: 'the pointer on the button',
    });
    const sheen = () => app.exec(() => document.getAnimations().filter((a) => a.animationName === 'vn-sheen').length);
    await waitFor(async () => (await sheen()) > 0, { what: 'the sheen to start' });
    if (software) {
      await app.settle();
      assert.deepEqual(await app.exec(endlessRunning), [], 'the pointer on the button');
    }
    await xtool(display, 'xdotool', 'mousemove', '5', '995');

    // The items screen with the folder open, its map and list drawn.
    await app.nav('Tarama');
    await app.clickByText('.vol-card button', 'Son indeksi aç');
    await app.waitForElement('.browse-body');
    await app.settle();
    assert.deepEqual(await app.exec(endlessRunning), [], 'the open folder');
  });
});
