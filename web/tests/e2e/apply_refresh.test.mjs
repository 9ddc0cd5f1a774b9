// What the window shows of a folder after a draft was applied, without a reload: a folder of a few
// thousand files is scanned, opened in "Öğeler" at a subfolder, and copies go to the real
// (throw-away) Trash from the duplicates screen and then from the chat's draft dialog. Back in
// "Öğeler" the same subfolder is open and its header, rows and map read what a fresh query of the
// index reads; the home ring's total follows too. A draft that takes the open folder itself opens
// the nearest folder above it. The tests run in order on one app and one home.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, freshHome, startDisplay, trashed, waitFor } from './harness.mjs';
import { MODEL, lastQuestion, startModelServer } from './model_server.mjs';

const KB = 1024;
const MB = KB * KB;

/** Bytes that differ from seed to seed, so no two small files are copies by chance. */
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

const film = noise(7, 6 * MB);

/**
 * About 3,400 files: two years of photos, documents, and a "Kopyalar" folder holding three copies of
 * one film, an old folder the chat cleans up, and a folder of notes. Sizes are whole 4 KiB blocks,
 * so what a file takes on the disk and its length agree.
 */
function writeTree(root) {
  const put = (rel, bytes) => {
    const path = join(root, rel);
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, bytes);
  };
  let seed = 100;
  for (const year of ['2023', '2024'])
    for (let i = 0; i < 1500; i++) put(`Fotoğraflar/${year}/IMG_${String(i).padStart(4, '0')}.jpg`, noise(seed++, 4 * KB));
  for (let i = 0; i < 300; i++) put(`Belgeler/belge-${i}.pdf`, noise(seed++, 8 * KB));
  put('Kopyalar/film.mkv', film);
  put('Kopyalar/a/film.mkv', film);
  put('Kopyalar/b/film (kopya).mkv', film);
  for (let i = 0; i < 40; i++) put(`Kopyalar/eski/kayıt-${i}.log`, noise(seed++, 12 * KB));
  for (let i = 0; i < 60; i++) put(`Kopyalar/notlar/not-${i}.txt`, noise(seed++, 4 * KB));
}

describe('what the window shows after a draft was applied', () => {
  let display;
  let home;
  let root;
  let app;
  let model;
  let volumeId;
  let kopyalarId;

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    root = join(home.root, 'Arşiv');
    writeTree(root);
    // The assistant proposes to trash the folder the question names, below "Kopyalar".
    model = await startModelServer(async (toolResults, request) => {
      const name = /«(.+)»/.exec(lastQuestion(request))?.[1];
      if (toolResults === 0) {
        const action = { kind: 'trash', path: join(root, 'Kopyalar', name), bytes: 0 };
        return { text: 'Taslak hazır.', calls: [{ name: 'propose_draft', arguments: { actions: [action] } }] };
      }
      return { text: `«${name}» klasörünü Çöp Kutusu’na taşımayı önerdim; taslağı inceleyip onaylayabilirsin.` };
    });
    app = await AppSession.launch({ display, home });
  });
  after(async () => {
    await app?.close();
    await model?.close();
    home?.remove();
    await display?.stop();
  });

  /** A fresh answer of the index for one folder (null = the root). */
  const fresh = (parentId) => app.invoke('query_children', { volumeId, parentId });

  /** What the items view shows: the open folder's crumb, the header, the rows and the map's tiles. */
  const itemsView = () =>
    app.exec(() => ({
      crumb: document.querySelector('.crumbs .crumb.is-current')?.textContent.trim() ?? null,
      crumbs: Array.from(document.querySelectorAll('.crumbs .crumb'), (c) => c.textContent.trim()),
      head: document.querySelector('.browse-list-head .num')?.textContent.trim() ?? null,
      rows: Array.from(document.querySelectorAll('.folder-list .folder-row'), (r) => [
        r.querySelector('.folder-row-name').textContent.trim(),
        r.querySelector('.folder-row-size').firstChild.textContent.trim(),
      ]),
      tiles: Array.from(document.querySelectorAll('.treemap .tm-tile'), (t) => t.title),
      reloadMark: window.__stillTheSamePage === true,
    }));

  /** The items view equals what a fresh query of `parentId` reads, at the folders `crumbs` below the root. */
  async function expectItemsView(parentId, crumbs) {
    const folder = await fresh(parentId);
    const head = `${folder.entries} öğe · ${shownSize(folder.size)}`;
    const rows = folder.rows.map((r) => [r.name, shownSize(r.size)]);
    let shown;
    await waitFor(
      async () => {
        shown = await itemsView();
        return shown.head === head && JSON.stringify(shown.rows) === JSON.stringify(rows);
      },
      { what: `the items view to read ${head}` },
    ).catch((e) => {
      assert.deepEqual({ head: shown?.head, rows: shown?.rows }, { head, rows }, e.message);
    });
    // The root crumb names the folder (its path, which may be shown cut); the ones below by name.
    assert.deepEqual(shown.crumbs.slice(1), crumbs, 'the open folder is kept');
    assert.equal(shown.crumbs.length, crumbs.length + 1);
    // One tile a row that holds bytes, named with its size; small rows may share one "Diğer" tile.
    const byTile = new Map(folder.rows.filter((r) => r.size > 0).map((r) => [`${r.name} — ${shownSize(r.size)}`, r]));
    const mapFollows = (tiles) => {
      const named = tiles.filter((t) => byTile.has(t));
      const rest = [...byTile].filter(([t]) => !named.includes(t)).map(([, r]) => r);
      const others = tiles.filter((t) => !byTile.has(t));
      if (rest.length === 0) return others.length === 0;
      const restSize = rest.reduce((sum, r) => sum + r.size, 0);
      return others.length === 1 && others[0] === `Diğer (${rest.length}) — ${shownSize(restSize)}`;
    };
    await waitFor(async () => mapFollows((await itemsView()).tiles), { what: 'the map to follow' }).catch(async (e) =>
      assert.deepEqual((await itemsView()).tiles.sort(), [...byTile.keys()].sort(), e.message),
    );
    assert.equal(shown.reloadMark, true, 'the page was not reloaded');
    return { folder, shown };
  }

  const ringTotal = () => app.exec(() => document.querySelector('.ring-card .donut-center')?.textContent.trim() ?? null);
  const rootTotal = async () => (await fresh(null)).rows.reduce((sum, r) => sum + r.size, 0);

  async function expectRing(total) {
    await app.nav('Tarama');
    await waitFor(async () => (await ringTotal()) === shownSize(total), { what: `the ring to read ${shownSize(total)}` });
  }

  test('a folder of a few thousand files is scanned and opened at "Kopyalar"', async () => {
    ({ id: volumeId } = await app.invoke('volume_add', { path: root }));
    const scanned = await app.scan(volumeId);
    assert.equal(scanned.payload.cancelled, false);
    assert.ok(scanned.payload.files_seen > 3000, `${scanned.payload.files_seen} files`);
    await app.refresh();
    await app.exec(() => {
      window.__stillTheSamePage = true;
    });
    await expectRing(await rootTotal());

    await app.clickByText('.vol-card button', 'Son indeksi aç');
    await expectItemsView(null, []);
    kopyalarId = (await fresh(null)).rows.find((r) => r.name === 'Kopyalar').id;
    await app.click(await app.waitForElement('.folder-list .folder-row', { text: 'Kopyalar' }));
    const { folder } = await expectItemsView(kopyalarId, ['Kopyalar']);
    assert.equal(folder.entries, 5);
  });

  test('copies trashed from the duplicates screen leave "Öğeler" and the home ring at the new totals', async () => {
    const beforeFolder = await fresh(kopyalarId);
    const beforeRoot = await rootTotal();

    await app.nav('Yinelenenler');
    await app.waitForScript((id) => document.querySelector('.dup-page select')?.value === String(id), {}, volumeId);
    await app.click(await app.waitForElement('.dup-controls .btn-primary:not([disabled])', { text: 'Hash başlat' }));
    await app.waitForElement('.dup-page .banner-ok', { text: 'Hash tamamlandı' });
    // The film's copies are the one group: two chosen, the newest kept.
    await app.waitForElement('.dup-footer .num', { text: `${shownSize(2 * film.length)} seçili (2 dosya)` });
    await app.click('.dup-footer .btn-danger-solid');
    await app.waitForElement('.draft-dialog');
    await app.clickByText('.draft-buttons button', 'Onayla ve uygula');
    await app.waitForElement('.dup-page .banner-ok', { text: `2 işlem uygulandı · ${shownSize(2 * film.length)} Çöp Kutusu'na` });
    assert.equal(trashed(home).size, 2);

    await app.nav('Öğeler');
    const { folder, shown } = await expectItemsView(kopyalarId, ['Kopyalar']);
    assert.equal(folder.size, beforeFolder.size - 2 * film.length, 'the index lost the two copies');
    assert.notEqual(shown.head, `${beforeFolder.entries} öğe · ${shownSize(beforeFolder.size)}`);
    await app.settle();
    await app.screenshot('apply-refresh-items-after-duplicates');

    assert.equal(await rootTotal(), beforeRoot - 2 * film.length);
    await expectRing(beforeRoot - 2 * film.length);
    await app.settle();
    await app.screenshot('apply-refresh-home-after-duplicates');
  });

  async function applyFromChat(name) {
    const panel = '#varnholme-chat-panel';
    if ((await app.findAll(panel)).length === 0) await app.click('button[aria-controls="varnholme-chat-panel"]');
    await app.type(await app.waitForElement(`${panel} textarea.chat-input`), `«${name}» klasörünü temizler misin?`);
    const answers = (await app.findAll(`${panel} .chat-bubble.is-assistant`)).length;
    await app.clickByText(`${panel} .chat-send`, 'Gönder');
    await waitFor(async () => (await app.findAll(`${panel} .chat-bubble.is-assistant`)).length > answers, {
      what: 'the answer',
    });
    const buttons = await app.findAll(`${panel} .chat-bubble.is-assistant button`);
    let review = null;
    for (const b of buttons) if ((await app.text(b)).includes('Taslağı incele')) review = b;
    await app.click(review);
    await app.waitForElement('.draft-dialog');
    assert.deepEqual(await app.textContents('.draft-dialog .draft-row:not(.draft-row-head) .draft-target'), [
      join(root, 'Kopyalar', name),
    ]);
    await app.clickByText('.draft-buttons button', 'Onayla ve uygula');
    await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });
    assert.ok(!existsSync(join(root, 'Kopyalar', name)), `${name} went to the Trash`);
    await app.click(`${panel} button[aria-label="Kapat"]`);
  }

  test('a folder trashed from the chat leaves the open folder at its new totals', async () => {
    await app.invoke('ai_settings_set', { baseUrl: model.baseUrl, model: MODEL, apiKey: null, provider: null });
    await app.nav('Öğeler');
    await expectItemsView(kopyalarId, ['Kopyalar']);
    const beforeFolder = await fresh(kopyalarId);
    const beforeRoot = await rootTotal();
    const eski = beforeFolder.rows.find((r) => r.name === 'eski');

    await applyFromChat('eski');
    const { folder } = await expectItemsView(kopyalarId, ['Kopyalar']);
    assert.equal(folder.entries, beforeFolder.entries - 1);
    assert.equal(folder.size, beforeFolder.size - eski.size);
    assert.ok(!folder.rows.some((r) => r.name === 'eski'));
    await app.settle();
    await app.screenshot('apply-refresh-items-after-chat');
    await expectRing(beforeRoot - eski.size);
  });

  test('a draft that takes the open folder itself opens the folder above it', async () => {
    await app.nav('Öğeler');
    await app.click(await app.waitForElement('.folder-list .folder-row', { text: 'notlar' }));
    const notlarId = (await fresh(kopyalarId)).rows.find((r) => r.name === 'notlar').id;
    await expectItemsView(notlarId, ['Kopyalar', 'notlar']);

    await applyFromChat('notlar');
    const { folder } = await expectItemsView(kopyalarId, ['Kopyalar']);
    assert.ok(!folder.rows.some((r) => r.name === 'notlar'));
    assert.equal((await app.findAll('.browse .banner-err')).length, 0, 'no error shows');
    await app.settle();
    await app.screenshot('apply-refresh-items-open-folder-trashed');
  });
});
