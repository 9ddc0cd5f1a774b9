// Quitting while a job runs: the window is closed during a paused rescan (a hash run it cancelled
// still letting go of the volume) and during a hash run that still has most of its files to read. The app cancels its jobs and waits for them (a few seconds at
// most) before its state goes, then ends with status 0; the scan's own file goes with its job and
// the index it was replacing stays.
import assert from 'node:assert/strict';
import { closeSync, mkdirSync, openSync, readdirSync, ftruncateSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { AppSession, freePort, freshHome, isListening, startDirect, startDisplay, waitFor } from './harness.mjs';

// What the app says when its jobs outlived the quit's bound.
const WORK_LEFT = /quit after \d+ s while work still ran/;
const SANITIZER_REPORT = /\b(?:Address|Thread|Leak|UndefinedBehavior)Sanitizer\b|runtime error:/;

// Pairs of equal files, each pair its own size: every pair is read whole and hashed, one after the
// other on each worker, with a cancel point between pairs. The files hold no data (holes), so they
// cost the disk nothing however long they are.
function sparsePairs(root, pairs, size) {
  mkdirSync(root, { recursive: true });
  for (let i = 0; i < pairs; i++) {
    for (const side of ['a', 'b']) {
      const fd = openSync(join(root, `p${i}-${side}.bin`), 'w');
      ftruncateSync(fd, size + i * 4096);
      closeSync(fd);
    }
  }
}

// Folders enough that a walk paused at its start is far from its end.
function wideTree() {
  const entries = {};
  for (let d = 0; d < 60; d++) {
    const dir = {};
    for (let f = 0; f < 50; f++) dir[`${f}.txt`] = `${d}-${f}`;
    entries[`d${d}`] = dir;
  }
  return entries;
}

describe('quitting while a job runs', () => {
  let display;
  before(async () => (display = await startDisplay()));
  after(() => display?.stop());

  // The app started directly (so its exit status is ours to read), driven through its inspector.
  const start = async (t) => {
    const home = freshHome();
    const target = `127.0.0.1:${await freePort()}`;
    const run = startDirect({ display, home, args: ['--automation'], env: { WEBKIT_INSPECTOR_SERVER: target } });
    t.after(async () => {
      await run.stop();
      home.remove();
    });
    await waitFor(() => isListening(target), { what: `the inspector at ${target}` });
    const app = await AppSession.attach({ display, home, target, pid: run.proc.pid });
    t.after(() => app.close().catch(() => {}));
    await app.waitForScript(() => document.readyState === 'complete' && typeof window.__VARNHOLME__ === 'object', {
      what: 'the page and its bridge',
    });
    return { home, run, app };
  };

  // Closes the window as the user does and answers how the process ended.
  const quit = async (home, app, run) => {
    await app.cmd('DELETE', '/window').catch(() => {});
    const ended = await waitFor(() => run.proc.exitCode !== null || run.proc.signalCode !== null, {
      timeout: 30_000,
      what: 'the app to end after its window closed',
    }).then(() => run.ended);
    assert.equal(ended.signal, null, ended.stderr);
    assert.equal(ended.code, 0, ended.stderr);
    assert.doesNotMatch(ended.stderr, WORK_LEFT);
    assert.doesNotMatch(ended.stderr, SANITIZER_REPORT);
    // Every connection to an index was closed, the jobs' own among them: none left its -wal or -shm.
    const left = readdirSync(join(home.dataDir, 'indexes')).filter((f) => f.endsWith('-wal') || f.endsWith('-shm'));
    assert.deepEqual(left, []);
    return ended;
  };

  // The rescan is paused while it waits for the hash run it cancelled to let go of the volume, so
  // its walk stops at its first folder however fast the disk is.
  test('during a paused rescan', async (t) => {
    const { home, run, app } = await start(t);
    const root = home.tree('wide', wideTree());
    sparsePairs(join(root, 'holes'), 200, 64 * 1024 * 1024);
    const volume = await app.invoke('volume_add', { path: root });
    await app.scan(volume.id);
    const hash = await app.invoke('hash_start', { volumeId: volume.id, minSize: 1 });
    await waitFor(async () => (await app.invoke('hash_status', { jobId: hash })).pct > 0, {
      what: 'the hash run to be under way',
    });
    const job = await app.execAsync(async (id) => {
      const bridge = window.__VARNHOLME__;
      const started = await bridge.invoke('scan_start', { volumeId: id });
      await bridge.invoke('scan_pause', { jobId: started });
      return started;
    }, volume.id);
    assert.equal((await app.invoke('scan_status', { jobId: job })).state, 'paused');

    await quit(home, app, run);
    const indexes = readdirSync(join(home.dataDir, 'indexes'));
    assert.deepEqual(indexes.filter((f) => f.includes('.scan')), [], 'the scan left its file behind');
    assert.ok(indexes.includes(`${volume.id}.db`), 'the index the rescan was replacing is gone');
  });

  test('during a hash run', async (t) => {
    const { home, run, app } = await start(t);
    const root = join(home.root, 'holes');
    sparsePairs(root, 1000, 64 * 1024 * 1024);
    const volume = await app.invoke('volume_add', { path: root });
    await app.scan(volume.id);
    const job = await app.invoke('hash_start', { volumeId: volume.id, minSize: 1 });
    // Under way, with most of its pairs (minutes of reading) still ahead.
    await waitFor(
      async () => {
        const s = await app.invoke('hash_status', { jobId: job });
        assert.equal(s.state, 'running', 'the hash run ended before the quit');
        return s.pct > 0;
      },
      { what: 'the hash run to be under way' },
    );

    await quit(home, app, run);
  });
});
