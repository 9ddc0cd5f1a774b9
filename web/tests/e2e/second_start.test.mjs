// Starting the app a second time on the same data folder (a double click on the launcher): the second
// process shows nothing of its own, brings the running window to the front and ends with status 0,
// also while the first rescans a folder, whose scan file it leaves alone. A first process that was
// killed leaves nothing that keeps the next start out.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  AppSession,
  freshHome,
  isAlive,
  runDirect,
  screenCapture,
  sleep,
  startDirect,
  startDisplay,
  startWindowManager,
  waitFor,
  xtool,
} from './harness.mjs';
import { appWindow } from './xwindow.mjs';

const HANDED_OVER = /Varnholme already runs on this data folder; its window is brought to the front/;
const PRESENTED = /another start on this data folder: the window is brought to the front/;

async function mapState(display, id) {
  return /Map State: (\w+)/.exec(await xtool(display, 'xwininfo', '-id', id))[1];
}

async function visibleAppWindows(display) {
  const out = await xtool(display, 'xdotool', 'search', '--onlyvisible', '--class', 'varnholme').catch(() => '');
  return out.trim().split('\n').filter(Boolean);
}

for (const withManager of [true, false]) {
  describe(`a second start ${withManager ? 'under a window manager' : 'with no window manager'}`, () => {
    let display;
    let manager;
    let home;
    let app;
    before(async () => {
      display = await startDisplay({ width: 1600, height: 1000 });
      if (withManager) manager = await startWindowManager(display);
      home = freshHome();
      app = await AppSession.launch({ display, home });
    });
    after(async () => {
      await app?.close();
      await manager?.stop();
      await display?.stop();
      home?.remove();
    });

    test('brings the minimized window back to the front and ends with status 0', async () => {
      const id = await appWindow(display);
      // Minimized as the window's own button does it: by the manager, or without one by unmapping.
      await xtool(display, 'xdotool', withManager ? 'windowminimize' : 'windowunmap', '--sync', id);
      await waitFor(async () => (await mapState(display, id)) === 'IsUnMapped', { what: 'the window minimized' });

      const second = await runDirect({ display, home });
      assert.equal(second.code, 0, second.stderr);
      assert.match(second.stderr, HANDED_OVER);
      await waitFor(async () => (await mapState(display, id)) === 'IsViewable', { what: 'the window shown again' });
      await waitFor(() => PRESENTED.test(app.log), { what: 'the first app to say it presented its window' });
      if (withManager) {
        await waitFor(async () => (await xtool(display, 'xdotool', 'getactivewindow')).trim() === id, {
          what: 'the window to be the active one',
        });
      }
      assert.deepEqual(await visibleAppWindows(display), [id], 'one window, the first one');
      await app.settle();
      await sleep(300);
      await screenCapture(display, `second-start-presented-${withManager ? 'manager' : 'bare'}`);
      assert.equal(await app.invoke('plugin:app|version'), '0.1.9', 'the first app still answers');
    });
  });
}

/** FOLDERS folders of FILES files of 100 bytes: a walk of many stored batches. */
const FOLDERS = 40;
const FILES = 1000;
function wideTree(root) {
  for (let d = 0; d < FOLDERS; d++) {
    const dir = join(root, `klasor-${d}`);
    mkdirSync(dir, { recursive: true });
    for (let f = 0; f < FILES; f++) writeFileSync(join(dir, `dosya-${f}.dat`), 'x'.repeat(100));
  }
  return root;
}

/** Starts a rescan and pauses it from inside the page at its first stored batch; answers its job id. */
function pausedRescan(app, volumeId) {
  return app.execAsync(async (id) => {
    const bridge = window.__VARNHOLME__;
    let paused;
    const pausedAt = new Promise((ok) => (paused = ok));
    const stop = await bridge.listen('job_progress', (p) => {
      if (!/öğe$/.test(p.message ?? '')) return;
      stop();
      bridge.invoke('scan_pause', { jobId: p.job_id }).then(() => paused(p.job_id));
    });
    await bridge.invoke('scan_start', { volumeId: id });
    return pausedAt;
  }, volumeId);
}

const inode = (path) => (existsSync(path) ? statSync(path).ino : null);

describe('a second start while the first rescans', () => {
  let display;
  let home;
  let app;
  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    app = await AppSession.launch({ display, home });
  });
  after(async () => {
    await app?.close();
    await display?.stop();
    home?.remove();
  });

  test('leaves the scan file alone, and the rescan puts a whole index in place', async () => {
    const root = wideTree(join(home.root, 'genis'));
    const volume = await app.invoke('volume_add', { path: root });
    assert.equal((await app.scan(volume.id)).payload.index, 'new');
    writeFileSync(join(root, 'klasor-0', 'yeni.dat'), 'y'.repeat(5000));
    await app.record('scan_finished');
    const scanFile = join(home.dataDir, 'indexes', `${volume.id}.db.scan`);
    const finishedEvent = async (jobId) => (await app.recorded('scan_finished')).find((p) => p.job_id === jobId);

    // A loaded machine may walk the tree whole before the pause comes: that rescan is let end and
    // another one tried.
    for (let tries = 0; ; tries++) {
      assert.ok(tries < 5, 'a rescan paused mid-walk');
      const jobId = await pausedRescan(app, volume.id);
      const written = inode(scanFile);

      const second = await runDirect({ display, home });
      assert.equal(second.code, 0, second.stderr);
      assert.match(second.stderr, HANDED_OVER);

      const early = await finishedEvent(jobId);
      if (early || written === null) {
        assert.equal(early?.failed ?? false, false, JSON.stringify(early));
        await app.invoke('scan_resume', { jobId });
        await app.waitForEvent('scan_finished', (p) => p.job_id === jobId);
        continue;
      }
      assert.equal(inode(scanFile), written, 'the scan file is the one the paused rescan writes');

      await app.invoke('scan_resume', { jobId });
      const finished = await app.waitForEvent('scan_finished', (p) => p.job_id === jobId);
      assert.equal(finished.failed, false, JSON.stringify(finished));
      assert.equal(finished.index, 'new');
      assert.equal(finished.files_seen, FOLDERS * FILES + 1);
      const top = await app.invoke('query_children', { volumeId: volume.id });
      assert.equal(top.complete, true);
      assert.equal(top.size, FOLDERS * FILES * 100 + 5000);
      break;
    }
  });
});

test('a start after the running app was killed takes the data folder and opens its own window', async (t) => {
  const display = await startDisplay({ width: 1600, height: 1000 });
  const home = freshHome();
  const first = await AppSession.launch({ display, home });
  t.after(async () => {
    await first.close().catch(() => {});
    await display.stop();
    home.remove();
  });
  await appWindow(display);
  process.kill(first.pid, 'SIGKILL');
  await waitFor(() => !isAlive(first.pid), { what: 'the killed app to be gone' });
  await waitFor(async () => (await visibleAppWindows(display)).length === 0, { what: 'its window to go' });

  const next = startDirect({ display, home });
  t.after(() => next.stop());
  const id = await appWindow(display);
  assert.equal(await mapState(display, id), 'IsViewable');
  await next.stop();
  const ended = await next.ended;
  assert.equal(ended.code, 0, ended.stderr);
  assert.doesNotMatch(ended.stderr, HANDED_OVER);
});
