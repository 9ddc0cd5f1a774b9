// Stopping a scan in the real window, on folders of tens of thousands of files: a cancelled rescan
// leaves every size as the last whole scan had it and warns instead of showing the check of a finished
// scan; a cancelled first scan shows what it walked, marked "eksik", and no folder of it reads 0 B.
// The İptal button is pressed with a real pointer click (XTEST). Each scan is paused from inside the
// page at its first stored batch (a rescan at its first word), so the press comes mid-walk; a scan that
// a loaded machine walked whole before the pause is tried again.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, freshHome, sleep, startDisplay, waitFor, xtool } from './harness.mjs';
import { appWindow, pageOrigin } from './xwindow.mjs';

const FOLDERS = 50;
const FILES_PER_FOLDER = 1000;

/** FOLDERS folders of FILES_PER_FOLDER files; folder d's files are ((d % 10) + 1) * 37 bytes each. */
function bigTree(root) {
  for (let d = 0; d < FOLDERS; d++) {
    const dir = join(root, `klasor-${String(d).padStart(2, '0')}`);
    mkdirSync(dir, { recursive: true });
    const bytes = new Uint8Array(((d % 10) + 1) * 37);
    for (let f = 0; f < FILES_PER_FOLDER; f++) writeFileSync(join(dir, `dosya-${f}.dat`), bytes);
  }
  return root;
}

/** What the list pane shows: its head and each row's name, size and count. */
function listing(app) {
  return app.exec(() => ({
    head: document.querySelector('.browse-list-head .num')?.textContent.trim(),
    rows: Array.from(document.querySelectorAll('.folder-row'), (r) => [
      r.querySelector('.folder-row-name').textContent.trim(),
      r.querySelector('.folder-row-size').textContent.trim(),
      r.querySelector('.folder-row-count').textContent.trim(),
    ]),
    tiles: document.querySelectorAll('.tm-tile').length,
  }));
}

/** The banners under the toolbar: their class and text. */
function banners(app) {
  return app.exec(() =>
    Array.from(document.querySelectorAll('.browse-status .banner'), (b) => ({
      cls: b.className,
      text: b.textContent.trim(),
      check: b.querySelector('.lucide-circle-check, .lucide-circle-check-big') !== null,
    })),
  );
}

/**
 * Pauses the next scan from inside the page as soon as it has stored a batch ("… öğe"), or with
 * `{ atStart: true }` at its first word: a loaded machine may walk the whole small tree between the
 * first batch and the pause, and a rescan needs no walked part to show that it keeps the last index.
 */
function pauseAtFirstBatch(app, { atStart = false } = {}) {
  return app.execAsync(async (atStart) => {
    const bridge = window.__VARNHOLME__;
    window.__e2ePaused = null;
    const stop = await bridge.listen('job_progress', (p) => {
      if (window.__e2ePaused || (!atStart && !/öğe$/.test(p.message ?? ''))) return;
      window.__e2ePaused = p.job_id;
      bridge.invoke('scan_pause', { jobId: p.job_id });
      stop();
    });
  }, atStart);
}

/** Clicks the middle of the element matching `css` with the real pointer. */
async function pointerClick(app, display, css) {
  const origin = await pageOrigin(app, display, await appWindow(display));
  // Asked for after the pointer's moves, and asked again while the view that holds it is still being
  // put in place (a card's rescan opens the folder view).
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

/**
 * Waits for the paused scan, presses İptal with the pointer, answers the scan's scan_finished; null when
 * the stop did not land mid-walk and the caller should try again: a pause holds only while the walk
 * runs, so on a loaded machine one that came after it leaves a scan that finishes, or is cancelled
 * with every file read.
 */
async function cancelMidWalk(app, display, volumeId) {
  const job = await waitFor(() => app.exec(() => window.__e2ePaused), { what: 'the scan to pause mid-walk' });
  const state = await waitFor(
    async () => {
      const s = (await app.invoke('scan_status', { jobId: job })).state;
      return s !== 'running' && s;
    },
    { what: 'the scan to pause or end' },
  );
  const ended = async () => (await app.recorded('scan_finished')).some((p) => p.job_id === job);
  if (state === 'paused') {
    const button = '.scan-progress .btn-danger:not([disabled])';
    const canPress = () => app.exec((q) => document.querySelector(q)?.textContent.includes('İptal') ?? false, button);
    await waitFor(async () => (await canPress()) || (await ended()), { what: 'İptal, or the end of the scan' });
    try {
      if (!(await ended())) await pointerClick(app, display, button);
    } catch (e) {
      if (!(await ended())) throw e;
    }
  }
  const finished = await app.waitForEvent('scan_finished', (p) => p.job_id === job);
  assert.equal(finished.volume_id, volumeId);
  if (!finished.cancelled || finished.files_seen >= FOLDERS * FILES_PER_FOLDER) return null;
  return finished;
}

describe('a scan stopped in the window', () => {
  let display;
  let home;
  let app;
  before(async () => {
    // Room around the window, so the pointer reaches every part of it.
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

  test('a cancelled rescan keeps every size and the map, and warns without the check', async () => {
    const root = bigTree(join(home.root, 'arsiv'));
    const volume = await app.invoke('volume_add', { path: root });
    assert.equal((await app.scan(volume.id)).payload.cancelled, false);
    await app.nav('Tarama');
    await app.clickByText('.vol-card .btn', 'Son indeksi aç');
    await app.waitForElement('.folder-row', { text: 'klasor-49' });
    await app.settle();
    const before = await listing(app);
    assert.equal(before.rows.length, FOLDERS);
    assert.ok(before.tiles > 0);
    const bytes = Array.from({ length: FOLDERS }, (_, d) => FILES_PER_FOLDER * ((d % 10) + 1) * 37).reduce((a, b) => a + b);
    assert.equal(before.head, `${FOLDERS} öğe · ${(bytes / 1024 / 1024).toFixed(2).replace('.', ',')} MB`);

    let finished = null;
    for (let attempt = 0; !finished && attempt < 5; attempt++) {
      await app.record('scan_finished');
      await pauseAtFirstBatch(app, { atStart: true });
      // After a try that ended whole the toolbar comes back once the view has its new rows.
      await waitFor(() => app.clickByText('.browse-toolbar button:not([disabled])', 'Yeniden tara').then(() => true), {
        what: 'Yeniden tara',
      });
      finished = await cancelMidWalk(app, display, volume.id);
    }
    assert.ok(finished, 'a rescan was stopped mid-walk');
    assert.equal(finished.index, 'previous');
    assert.equal(finished.failed, false);

    await app.waitForElement('.browse-status .banner-warn', { text: 'Tarama iptal edildi.' });
    await app.waitForElement('.folder-row', { text: 'klasor-49' });
    await app.settle();
    assert.deepEqual(await listing(app), before);
    const shown = await banners(app);
    assert.deepEqual(shown.map((b) => [b.cls, b.text]), [
      ['banner banner-warn', 'Tarama iptal edildi. Önceki taramanın sonuçları gösteriliyor.'],
    ]);
    assert.equal(shown[0].check, false);
    assert.equal(await app.exec(() => document.querySelector('.browse-incomplete')), null);
    await app.screenshot('rescan-cancelled-dark-1600x1000');

    // The home card still reads as a whole index.
    await app.nav('Tarama');
    await app.waitForElement('.vol-card .pill-ok', { text: 'İndeks' });
    await app.invoke('volume_remove', { id: volume.id });
  });

  test('a cancelled first scan shows what it walked, marked eksik, and no folder of it reads 0 B', async () => {
    const root = bigTree(join(home.root, 'yeni'));
    let volume;
    let finished = null;
    // A first scan that a loaded machine walked whole before the pause is tried again as a new folder.
    for (let attempt = 0; !finished && attempt < 5; attempt++) {
      if (volume) await app.invoke('volume_remove', { id: volume.id });
      volume = await app.invoke('volume_add', { path: root });
      await app.refresh();
      await app.waitForElement('.side-nav .side-item[title="Tarama"]');
      await app.nav('Tarama');
      await app.waitForElement('.vol-card', { text: 'yeni' });
      await app.record('scan_finished');
      await pauseAtFirstBatch(app);
      await app.clickByText('.vol-card .btn', 'Yeniden tara');
      finished = await cancelMidWalk(app, display, volume.id);
    }
    assert.ok(finished, 'a first scan was stopped mid-walk');
    assert.equal(finished.index, 'partial');

    await app.waitForElement('.browse-status .banner-warn', { text: 'Tarama iptal edildi;' });
    await app.waitForElement('.browse-incomplete', { text: 'eksik' });
    await app.waitForElement('.folder-row');
    await app.settle();
    const shown = await listing(app);
    const { rows } = await app.invoke('query_children', { volumeId: volume.id });
    assert.equal(shown.rows.length, rows.length);
    for (const [name, size, count] of shown.rows) {
      const row = rows.find((r) => r.name === name);
      // A folder the walk reached shows what it counted; one it did not is unknown, never 0 B.
      if (row.size > 0) assert.match(size, /^[\d,.]+ (B|KB|MB) \d+%$/, name);
      else assert.deepEqual([size, count], ['—', 'bilinmiyor'], name);
      assert.notEqual(size.split(' ')[0], '0', name);
    }
    assert.ok(rows.some((r) => r.size > 0), 'the walked part has its totals');
    assert.ok(!shown.head.endsWith('· 0 B'), shown.head);
    const [banner] = await banners(app);
    assert.equal(banner.check, false);
    assert.equal(
      banner.text,
      `Tarama iptal edildi; ${finished.files_seen.toLocaleString('tr-TR')} dosya okunmuştu. ` +
        'Boyutlar yalnızca taranan kısmı kapsıyor (eksik). Tamamı için yeniden tarayın.',
    );
    await app.screenshot('first-scan-cancelled-dark-1600x1000');

    await app.nav('Tarama');
    await app.waitForElement('.vol-card .pill-warn', { text: 'Eksik indeks' });
    assert.equal(await app.text('.vol-card-date'), 'Tarama yarıda kaldı');
    assert.equal(await app.text('.side-volume-sub'), 'Eksik indeks');
    await app.waitForElement('.ring-incomplete', { text: 'eksik' });
    await app.settle();
    await app.screenshot('first-scan-cancelled-home-dark-1600x1000');
  });
});
