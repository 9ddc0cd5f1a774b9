// What the window shows after a chat draft moved a file and made a folder: the index follows both, so
// the items view, the home card, its figures, the ring and the sidebar read at once what a fresh scan
// of the changed folder reads, the last scan's date stays, and nothing speaks of a cut scan. A move
// the index cannot follow (a file it never saw) says that the sizes are from before the change and
// offers the rescan, which brings everything back. The tests run in order on one app and one home.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, freshHome, startDisplay, waitFor } from './harness.mjs';
import { MODEL, lastQuestion, startModelServer } from './model_server.mjs';

const KB = 1024;
const MB = KB * KB;

/** Bytes that differ from seed to seed, so no two files are copies by chance. */
function noise(seed, size) {
  const out = new Uint8Array(size);
  let x = (seed * 2654435761) >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

/** Sizes as the page writes them: binary units, two fraction digits, Turkish number style. */
function shownSize(bytes) {
  if (bytes < KB) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let q = bytes / KB;
  let u = 0;
  while (q >= KB && u < units.length - 1) {
    q /= KB;
    u += 1;
  }
  const f = new Intl.NumberFormat('tr-TR', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  return `${f.format(q)} ${units[u]}`;
}

/** A: a 3 MB film and some notes (3,10 MB); B: 195 KB of small files; a few photos beside them. */
function writeTree(root) {
  const put = (rel, bytes) => {
    const path = join(root, rel);
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, bytes);
  };
  put('A/tatil.mp4', noise(1, 3 * MB));
  for (let i = 0; i < 25; i++) put(`A/notlar/not-${i}.txt`, noise(10 + i, 4 * KB));
  for (let i = 0; i < 39; i++) put(`B/belge-${i}.txt`, noise(100 + i, 5 * KB));
  for (let i = 0; i < 30; i++) put(`Fotoğraflar/IMG_${i}.jpg`, noise(200 + i, 40 * KB));
}

describe('what the window shows after a chat draft moved a file and made a folder', () => {
  let display;
  let home;
  let root;
  let app;
  let model;
  let volumeId;
  let scannedAt;
  let draftActions = [];

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    root = join(home.root, 'Arşiv');
    writeTree(root);
    model = await startModelServer(async (toolResults) => {
      if (toolResults === 0) return { text: 'Taslak hazır.', calls: [{ name: 'propose_draft', arguments: { actions: draftActions } }] };
      return { text: 'Taşımayı önerdim; taslağı inceleyip onaylayabilirsin.' };
    });
    app = await AppSession.launch({ display, home });
  });
  after(async () => {
    await app?.close();
    await model?.close();
    home?.remove();
    await display?.stop();
  });

  const fresh = (parentId) => app.invoke('query_children', { volumeId, parentId });
  const volume = async () => (await app.invoke('volumes_list')).find((v) => v.id === volumeId);

  /** What the items view shows of the open folder: header and rows (name, size). */
  const itemsView = () =>
    app.exec(() => ({
      head: document.querySelector('.browse-list-head .num')?.textContent.trim() ?? null,
      rows: Array.from(document.querySelectorAll('.folder-list .folder-row'), (r) => [
        r.querySelector('.folder-row-name').textContent.trim(),
        r.querySelector('.folder-row-size').firstChild.textContent.trim(),
      ]),
      incomplete: document.querySelector('.browse-incomplete') !== null,
      outdated: document.querySelector('.browse-outdated')?.textContent.trim() ?? null,
      okBanner: document.querySelector('.browse .banner-ok')?.textContent.trim() ?? null,
    }));

  /** The head and rows a folder answer reads as, the way the items view writes them. */
  const asShown = (folder) => ({
    head: `${folder.entries} öğe · ${shownSize(folder.size)}`,
    rows: folder.rows.map((r) => [r.name, shownSize(r.size)]),
  });

  async function expectItems(want) {
    let shown;
    await waitFor(
      async () => {
        shown = await itemsView();
        return shown.head === want.head && JSON.stringify(shown.rows) === JSON.stringify(want.rows);
      },
      { what: `the items view to read ${want.head}` },
    ).catch((e) => assert.deepEqual({ head: shown?.head, rows: shown?.rows }, want, e.message));
    return shown;
  }

  /** The home's card, figures, ring and the sidebar's line for the volume. */
  const homeView = () =>
    app.exec(() => ({
      pill: document.querySelector('.vol-card .vol-card-meta .pill')?.textContent.trim() ?? null,
      date: document.querySelector('.vol-card-date')?.textContent.trim() ?? null,
      lastScan: Array.from(document.querySelectorAll('.home-figure'))
        .find((f) => f.textContent.includes('Son tarama'))
        ?.querySelector('.home-figure-value')
        ?.textContent.trim() ?? null,
      ring: document.querySelector('.ring-card .donut-center')?.textContent.trim() ?? null,
      ringIncomplete: document.querySelector('.ring-incomplete') !== null,
      side: document.querySelector('.side-volume-sub')?.textContent.trim() ?? null,
      text: document.querySelector('.home')?.textContent ?? '',
    }));

  async function applyFromChat(question) {
    const panel = '#varnholme-chat-panel';
    if ((await app.findAll(panel)).length === 0) await app.click('button[aria-controls="varnholme-chat-panel"]');
    await app.type(await app.waitForElement(`${panel} textarea.chat-input`), question);
    const answers = (await app.findAll(`${panel} .chat-bubble.is-assistant`)).length;
    await app.clickByText(`${panel} .chat-send`, 'Gönder');
    await waitFor(async () => (await app.findAll(`${panel} .chat-bubble.is-assistant`)).length > answers, {
      what: 'the answer',
    });
    let review = null;
    for (const b of await app.findAll(`${panel} .chat-bubble.is-assistant button`))
      if ((await app.text(b)).includes('Taslağı incele')) review = b;
    await app.click(review);
    await app.waitForElement('.draft-dialog');
    await app.clickByText('.draft-buttons button', 'Onayla ve uygula');
    await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });
    await app.click(`${panel} button[aria-label="Kapat"]`);
  }

  test('the folder is scanned and opened in "Öğeler"', async () => {
    await app.invoke('ai_settings_set', { baseUrl: model.baseUrl, model: MODEL, apiKey: null, provider: null });
    ({ id: volumeId } = await app.invoke('volume_add', { path: root }));
    const scanned = await app.scan(volumeId);
    assert.equal(scanned.payload.cancelled, false);
    await app.refresh();
    scannedAt = (await volume()).last_scan_at;
    assert.ok(scannedAt);
    await waitFor(async () => (await homeView()).ring !== null, { what: 'the home to show the scan' });
    await app.settle();
    await app.clickByText('.vol-card button', 'Son indeksi aç');
    const root0 = await fresh(null);
    const shown = await expectItems(asShown(root0));
    const a = root0.rows.find((r) => r.name === 'A');
    const b = root0.rows.find((r) => r.name === 'B');
    assert.equal(shownSize(a.size), '3,10 MB');
    assert.equal(shownSize(b.size), '195,00 KB');
    assert.equal(shown.incomplete, false);
  });

  test('a chat draft that moves the film to B and makes a folder leaves every screen at a fresh scan’s figures', async () => {
    draftActions = [
      { kind: 'move', from: join(root, 'A', 'tatil.mp4'), to: join(root, 'B', 'tatil.mp4') },
      { kind: 'mkdir', path: join(root, 'Yeni klasör') },
    ];
    await applyFromChat('Filmi B klasörüne taşır ve yeni bir klasör açar mısın?');
    assert.ok(existsSync(join(root, 'B', 'tatil.mp4')) && !existsSync(join(root, 'A', 'tatil.mp4')));

    // The index followed: its answer has the film in B, the new folder, and no mark of a cut scan.
    const followed = await fresh(null);
    assert.equal(followed.complete, true);
    assert.ok(followed.rows.some((r) => r.name === 'Yeni klasör' && r.is_dir && r.size === 0));
    const v = await volume();
    assert.equal(v.last_scan_at, scannedAt, 'the last scan’s date stays');
    assert.equal(v.index_complete, true);

    await app.nav('Öğeler');
    const shown = await expectItems(asShown(followed));
    assert.equal(shown.incomplete, false);
    assert.equal(shown.outdated, null, 'no notice of sizes from before the change');
    assert.equal(shown.okBanner, null, 'the last scan’s summary is not shown as the state now');
    await app.settle();
    await app.screenshot('index-follow-items-after-move');

    const rowB = (await app.findAll('.folder-list .folder-row .folder-row-name')).length;
    assert.ok(rowB > 0);
    await app.exec(() =>
      Array.from(document.querySelectorAll('.folder-list .folder-row'))
        .find((r) => r.querySelector('.folder-row-name').textContent.trim() === 'B')
        .click(),
    );
    const bId = followed.rows.find((r) => r.name === 'B').id;
    const followedB = await fresh(bId);
    await expectItems(asShown(followedB));
    await app.settle();
    await app.screenshot('index-follow-items-b-after-move');

    await app.nav('Tarama');
    const total = followed.rows.reduce((s, r) => s + r.size, 0);
    let h;
    await waitFor(async () => (h = await homeView()).ring === shownSize(total), { what: 'the ring' });
    assert.equal(h.pill, 'İndeks');
    assert.ok(!h.text.includes('Eksik indeks') && !h.text.includes('Tarama yarıda kaldı'), h.text);
    assert.notEqual(h.date, 'Henüz taranmadı');
    assert.equal(h.lastScan, h.date);
    assert.equal(h.ringIncomplete, false);
    assert.ok(!['Eksik indeks', 'Güncel değil', 'İndeks yok'].includes(h.side), h.side);
    await app.settle();
    await app.screenshot('index-follow-home-after-move');

    // A fresh scan of the changed folder reads what the screens showed.
    const rescanned = await app.scan(volumeId);
    assert.equal(rescanned.payload.cancelled, false);
    const scannedRoot = await fresh(null);
    const scannedB = await fresh(scannedRoot.rows.find((r) => r.name === 'B').id);
    assert.deepEqual(asShown(scannedRoot), asShown(followed));
    assert.deepEqual(asShown(scannedB), asShown(followedB));
    assert.deepEqual(
      scannedRoot.rows.map((r) => [r.name, r.is_dir, r.size, r.file_count]),
      followed.rows.map((r) => [r.name, r.is_dir, r.size, r.file_count]),
    );
    assert.equal(shownSize(scannedRoot.rows.find((r) => r.name === 'A').size), shownSize(100 * KB));
  });

  test('a move the index cannot follow says the sizes are from before it and offers the rescan', async () => {
    // A file the last scan never saw: the index cannot tell what it adds.
    writeFileSync(join(root, 'Fotoğraflar', 'yeni.jpg'), noise(999, 64 * KB));
    draftActions = [{ kind: 'move', from: join(root, 'Fotoğraflar', 'yeni.jpg'), to: join(root, 'B', 'yeni.jpg') }];
    await app.nav('Öğeler');
    await applyFromChat('Yeni fotoğrafı B klasörüne taşır mısın?');
    assert.ok(existsSync(join(root, 'B', 'yeni.jpg')));
    const v = await volume();
    assert.equal(v.last_scan_at, null);
    assert.equal(v.index_complete, true);

    const shown = await waitFor(async () => {
      const s = await itemsView();
      return s.outdated ? s : null;
    }, { what: 'the notice of sizes from before the change' });
    assert.match(shown.outdated, /değişiklikten önceki taramadan/);
    assert.equal(shown.incomplete, false, 'not a cut scan');
    await app.settle();
    await app.screenshot('index-follow-items-outdated');

    await app.nav('Tarama');
    let h;
    await waitFor(async () => (h = await homeView()).pill === 'Güncel değil', { what: 'the card to say so' });
    assert.equal(h.date, 'Taramadan sonra değişti');
    assert.equal(h.side, 'Güncel değil');
    assert.ok(!h.text.includes('Eksik indeks') && !h.text.includes('Tarama yarıda kaldı'), h.text);
    await app.settle();
    await app.screenshot('index-follow-home-outdated');

    // The notice's own rescan brings the date and true sizes back.
    await app.nav('Öğeler');
    await app.clickByText('.browse-outdated button', 'Yeniden tara');
    await waitFor(async () => (await volume()).last_scan_at !== null, { what: 'the rescan to finish' });
    const scanned = await fresh(null);
    await app.click(await app.waitForElement('.crumbs .crumb'));
    await expectItems(asShown(scanned));
    assert.equal((await itemsView()).outdated, null);
    await app.nav('Tarama');
    await waitFor(async () => (await homeView()).pill === 'İndeks', { what: 'the card to read İndeks' });
  });
});
