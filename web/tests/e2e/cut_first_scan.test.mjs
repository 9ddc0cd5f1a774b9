// First scans stopped in the real window, and the scan after them. A first scan cut in its walk leaves
// only the part it walked: the next scan measures the tree again instead of taking that part for its
// size, so its percentage reaches 100 only at its end. A first scan stopped while the tree is still
// being measured leaves no index: the page then says that the scan was cancelled and nothing else, on
// the items view and on the home. İptal is pressed with a real pointer click (XTEST); each scan is
// paused from inside the page at a chosen event so that the press lands where the test wants it.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, mkdirSync, openSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, freshHome, sleep, startDisplay, waitFor, xtool } from './harness.mjs';
import { appWindow, pageOrigin } from './xwindow.mjs';

const FOLDERS = 50;
const FILES_PER_FOLDER = 1000;
const ESTIMATING = 'klasör boyutu hesaplanıyor…';
const EMPTY_TEXTS = ['Boş görünüyor', 'Bu klasörde öğe yok', 'Bu klasör için henüz tarama indeksi yok'];

/** FOLDERS folders of FILES_PER_FOLDER files; answers the bytes a scan counts. */
function bigTree(root, { bigFile = 0, folders = FOLDERS } = {}) {
  let bytes = 0;
  for (let d = 0; d < folders; d++) {
    const dir = join(root, `klasor-${String(d).padStart(2, '0')}`);
    mkdirSync(dir, { recursive: true });
    const content = new Uint8Array(((d % 10) + 1) * 37);
    for (let f = 0; f < FILES_PER_FOLDER; f++) writeFileSync(join(dir, `dosya-${f}.dat`), content);
    bytes += FILES_PER_FOLDER * content.length;
  }
  if (bigFile > 0) {
    // Sparse: counted by its length, so the measuring reports at once, with most folders still to list.
    const fd = openSync(join(root, 'buyuk.bin'), 'w');
    ftruncateSync(fd, bigFile);
    closeSync(fd);
    bytes += bigFile;
  }
  return { root, bytes };
}

/** The banners under the progress row: their class and text. */
const banners = (app) =>
  app.exec(() =>
    Array.from(document.querySelectorAll('.browse-status .banner'), (b) => [b.className, b.textContent.trim()]),
  );

/** Which of the texts of an empty or unreadable folder the page shows anywhere. */
const emptyTextsShown = (app) => app.exec((texts) => texts.filter((t) => document.body.innerText.includes(t)), EMPTY_TEXTS);

/**
 * Pauses the next scan from inside the page at its first progress event of a kind: "estimate" (the tree
 * is being measured), "batch" (the walk has stored a batch) or "past" (the walk has counted more than
 * `bytes`).
 */
function pauseAt(app, kind, bytes = 0) {
  return app.execAsync(
    async (kind, bytes) => {
      const bridge = window.__VARNHOLME__;
      const walking = (p) => /öğe$/.test(p.message ?? '');
      const accept = {
        estimate: (p) => p.message === 'klasör boyutu hesaplanıyor…',
        batch: walking,
        past: (p) => walking(p) && p.bytes_done > bytes,
      }[kind];
      window.__e2ePaused = null;
      const stop = await bridge.listen('job_progress', (p) => {
        if (window.__e2ePaused || !accept(p)) return;
        window.__e2ePaused = p.job_id;
        bridge.invoke('scan_pause', { jobId: p.job_id });
        stop();
      });
    },
    kind,
    bytes,
  );
}

/** Clicks the middle of the element matching `css` with the real pointer. */
async function pointerClick(app, display, css) {
  const origin = await pageOrigin(app, display, await appWindow(display));
  const r = await waitFor(
    () =>
      app.exec((sel) => {
        const box = document.querySelector(sel)?.getBoundingClientRect();
        return box && box.width > 0 ? { x: box.x + box.width / 2, y: box.y + box.height / 2 } : null;
      }, css),
    { what: `${css} on the page` },
  );
  await xtool(display, 'xdotool', 'mousemove', String(Math.round(origin.x + r.x)), String(Math.round(origin.y + r.y)));
  await sleep(100);
  await xtool(display, 'xdotool', 'click', '1');
}

/** Waits for the scan paused by pauseAt and answers its job id and state ("paused", or how it ended). */
async function pausedScan(app) {
  const job = await waitFor(() => app.exec(() => window.__e2ePaused), { what: 'the scan to pause' });
  const state = await waitFor(
    async () => {
      const s = (await app.invoke('scan_status', { jobId: job })).state;
      return s !== 'running' && s;
    },
    { what: 'the scan to pause or end' },
  );
  return { job, state };
}

/** Presses İptal with the pointer on the paused scan; answers its scan_finished. */
async function cancelPaused(app, display, job) {
  const button = '.scan-progress .btn-danger:not([disabled])';
  await app.waitForElement(button, { text: 'İptal' });
  await pointerClick(app, display, button);
  return app.waitForEvent('scan_finished', (p) => p.job_id === job);
}

/** A new volume for `root` on the home, its card shown. */
async function freshVolume(app, root, name) {
  const volume = await app.invoke('volume_add', { path: root });
  await app.refresh();
  await app.waitForElement('.side-nav .side-item[title="Tarama"]');
  await app.nav('Tarama');
  await app.waitForElement('.vol-card', { text: name });
  await app.record('scan_finished');
  await app.record('job_progress');
  return volume;
}

describe('the scan after a cut first scan', () => {
  let display;
  let home;
  let app;
  before(async () => {
    display = await startDisplay({ width: 1920, height: 1200 });
    home = freshHome();
    app = await AppSession.launch({ display, home });
    await app.setWindowRect({ x: 0, y: 0, width: 1600, height: 1000 });
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await display?.stop();
  });

  test('after a first scan cut in its walk the next one measures the tree and reads 100 % only at its end', async () => {
    const tree = bigTree(join(home.root, 'yarim'));
    let volume;
    let cut = null;
    // A loaded machine may walk the whole tree before the pause: that try is made again as a new folder.
    for (let attempt = 0; !cut && attempt < 5; attempt++) {
      if (volume) await app.invoke('volume_remove', { id: volume.id });
      volume = await freshVolume(app, tree.root, 'yarim');
      await pauseAt(app, 'batch');
      await app.clickByText('.vol-card .btn', 'Yeniden tara');
      const { job, state } = await pausedScan(app);
      if (state !== 'paused') continue;
      const finished = await cancelPaused(app, display, job);
      if (finished.index === 'partial') cut = finished;
    }
    assert.ok(cut, 'a first scan was cut in its walk');
    await app.waitForElement('.browse-incomplete', { text: 'eksik' });
    const part = (await app.invoke('query_children', { volumeId: volume.id })).size;
    assert.ok(part > 0 && part < tree.bytes, `the part holds ${part} of ${tree.bytes} bytes`);

    // The next scan, held once it has walked past the part, to read the row.
    await app.record('job_progress');
    await app.record('scan_finished');
    await pauseAt(app, 'past', part);
    await app.clickByText('.browse-toolbar button:not([disabled])', 'Yeniden tara');
    const { job, state } = await pausedScan(app);
    try {
      // A pause holds only while the walk runs: one that came after it leaves the scan's last line.
      const row = await waitFor(
        async () => {
          const r = await app.exec(() => ({
            pct: document.querySelector('.scan-progress .scan-pct')?.textContent.trim() ?? '',
            text: document.querySelector('.scan-progress .scan-text')?.textContent.trim() ?? '',
          }));
          return r.pct.endsWith('%') && r.text.includes(' / ') ? r : null;
        },
        { what: 'the progress row with a percentage' },
      ).catch(() => null);
      // Read only while the walk has bytes left: at its last bytes the row rightly reads 100 %.
      const [done, total] = row ? row.text.split(' · ').at(-1).split(' / ') : [];
      if (state === 'paused' && row && /^[\d.]+ öğe · /.test(row.text) && done !== total) {
        assert.ok(Number.parseInt(row.pct, 10) < 100, `the row reads ${row.pct} · ${row.text}`);
        await app.settle();
        await app.screenshot('next-scan-after-cut-walk-dark-1600x1000');
      }
    } finally {
      // Never left paused: the next test's scan must not wait behind it.
      await app.invoke('scan_resume', { jobId: job }).catch(() => {});
    }
    const finished = await app.waitForEvent('scan_finished', (p) => p.job_id === job);
    assert.equal(finished.index, 'new');

    const progress = (await app.recorded('job_progress')).filter((p) => p.job_id === job);
    assert.equal(progress[0].message, ESTIMATING, 'the tree is measured first');
    const walked = progress.filter((p) => p.message !== ESTIMATING);
    assert.ok(walked.some((p) => p.bytes_done > part), 'the walk went past the part');
    for (const p of walked) {
      assert.equal(p.bytes_total, tree.bytes, JSON.stringify(p));
      if (p.bytes_done < tree.bytes) assert.ok(p.pct < 100, JSON.stringify(p));
    }
    await app.waitForElement('.browse-status .banner-ok');
    await app.invoke('volume_remove', { id: volume.id });
  });

  test('a first scan stopped while measuring says only that it was cancelled, here and on the home', async () => {
    // More folders than the other test: the measuring must still run when the page's pause comes.
    const tree = bigTree(join(home.root, 'olcum'), { bigFile: 9 * 1024 * 1024, folders: 2 * FOLDERS });
    let volume;
    let stopped = null;
    // A loaded machine may measure the whole tree before the pause: tried again as a new folder.
    for (let attempt = 0; !stopped && attempt < 8; attempt++) {
      if (volume) await app.invoke('volume_remove', { id: volume.id });
      volume = await freshVolume(app, tree.root, 'olcum');
      await pauseAt(app, 'estimate');
      await app.clickByText('.vol-card .btn', 'Yeniden tara');
      const { job, state } = await pausedScan(app);
      if (state !== 'paused') continue;
      const finished = await cancelPaused(app, display, job);
      if (finished.message === 'iptal · boyut hesabı durduruldu') stopped = finished;
    }
    assert.ok(stopped, 'a first scan was stopped while measuring');
    assert.equal(stopped.index, 'none');
    assert.equal(stopped.cancelled, true);

    // The items view: the toolbar and the notice, nothing read of a folder that has no index.
    await app.waitForElement('.browse-status .banner-warn', { text: 'Tarama iptal edildi.' });
    await app.settle();
    assert.deepEqual(await banners(app), [['banner banner-warn', 'Tarama iptal edildi.']]);
    assert.deepEqual(await emptyTextsShown(app), []);
    assert.equal(await app.exec(() => document.querySelector('.browse-panes')), null);
    await app.waitForElement('.browse-toolbar button:not([disabled])', { text: 'Yeniden tara' });
    await app.screenshot('first-scan-stopped-measuring-items-dark-1600x1000');

    await app.nav('Tarama');
    await app.waitForElement('.vol-card', { text: 'olcum' });
    await app.settle();
    assert.deepEqual(await banners(app), [['banner banner-warn', 'Tarama iptal edildi.']]);
    assert.deepEqual(await emptyTextsShown(app), []);
    await app.waitForElement('.vol-card .pill', { text: 'İndeks yok' });
    await app.screenshot('first-scan-stopped-measuring-home-dark-1600x1000');

    // The next scan measures the tree and walks it whole.
    await app.record('job_progress');
    await app.record('scan_finished');
    await app.clickByText('.vol-card .btn', 'Yeniden tara');
    await app.waitForElement('.scan-progress');
    const first = await app.waitForEvent('job_progress');
    assert.equal(first.message, ESTIMATING);
    const finished = await app.waitForEvent('scan_finished', (p) => p.volume_id === volume.id && p.job_id !== stopped.job_id);
    assert.equal(finished.index, 'new');
    const walked = (await app.recorded('job_progress')).filter((p) => p.job_id === finished.job_id && p.message !== ESTIMATING);
    assert.ok(walked.length > 0);
    for (const p of walked) assert.equal(p.bytes_total, tree.bytes, JSON.stringify(p));
    await app.waitForElement('.folder-row');
    assert.deepEqual(await emptyTextsShown(app), []);
    await app.invoke('volume_remove', { id: volume.id });
  });
});
