// The chat's draft dialog in the real window with names too long for a row: a 76-character Turkish
// file name moved into a folder deep under long names, and a folder sent to the Trash whose size the
// model gave as 0. At 1600×1000 and at 1100×760 each name is whole and in view (wrapping inside its
// cell), the folder above each name shows its own name, the destination folder included, and the
// folder's row and the summary give the index's size. Screenshots of both sizes.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, SELECT_ALL, freshHome, startDisplay, waitFor } from './harness.mjs';
import { startModelServer } from './model_server.mjs';

const NAME = 'İstanbul Boğaz turu ve Adalar gezisi, yaz 2023 — uzun kurgu, tam sürüm 2.mp4';
const DEST = ['Arşivlenmiş aile videoları ve tatil kayıtları', 'Yurt içi geziler 2019-2024 arası', 'İstanbul ve Marmara'];
const OLD = 'Eski çekimler ve ham klipler';
const KB160 = new Uint8Array(160 * 1024).map((_, i) => (i * 7) % 253);

/**
 * The rows of the dialog as the window shows them: for each path of a row, its name and whether all of
 * it lies inside the row's cell and the scrolling table, and the folder above it with the name of its
 * last folder and whether that one is in view (the folders before it may be cut at the start).
 */
const rows = (app) =>
  app.exec(() => {
    const inside = (r, b) =>
      r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
    const table = document.querySelector('.draft-dialog .draft-table').getBoundingClientRect();
    const textRect = (node) => {
      const range = document.createRange();
      range.selectNodeContents(node);
      return range.getBoundingClientRect();
    };
    return Array.from(document.querySelectorAll('.draft-dialog .draft-row:not(.draft-row-head)'), (row) => {
      const cell = row.querySelector('.draft-target');
      const box = cell.getBoundingClientRect();
      return {
        size: row.querySelector('.draft-size').textContent,
        paths: Array.from(cell.querySelectorAll('.draft-path'), (p) => {
          const name = p.querySelector('.draft-path-name');
          const folder = p.querySelector('.draft-path-folder');
          const last = folder?.querySelector('bdi').lastChild;
          const nameRect = textRect(name);
          return {
            name: name.textContent,
            nameInView: inside(nameRect, box) && inside(nameRect, table),
            nameLines: (() => {
              const range = document.createRange();
              range.selectNodeContents(name);
              return new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
            })(),
            folder: last?.textContent ?? null,
            folderInView: last ? inside(textRect(last), folder.getBoundingClientRect()) && inside(textRect(last), box) : null,
            folderCut: folder ? folder.scrollWidth > folder.clientWidth + 0.5 : null,
          };
        }),
      };
    });
  });

describe('the draft dialog with long names', () => {
  let display;
  let home;
  let root;
  let model;
  let app;
  let from;
  let to;
  let old;

  before(async () => {
    assert.equal(NAME.length, 76);
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    let dest = {};
    const tree = { Videolar: { [NAME]: KB160 }, [OLD]: { 'a.mov': KB160, 'b.mov': KB160, iç: { 'c.mov': KB160 } } };
    tree[DEST[0]] = dest;
    for (const part of DEST.slice(1)) dest = dest[part] = {};
    root = home.tree('ev', { 'Belgelerim ve kişisel dosyalarımın tamamı': tree });
    root = join(root, 'Belgelerim ve kişisel dosyalarımın tamamı');
    from = join(root, 'Videolar', NAME);
    to = join(root, ...DEST, NAME);
    old = join(root, OLD);
    const actions = [
      { kind: 'move', from, to },
      // The model's own figure: nothing.
      { kind: 'trash', path: old, bytes: 0 },
    ];
    model = await startModelServer((toolResults) =>
      toolResults === 0
        ? { text: 'Taslak hazır.', calls: [{ name: 'propose_draft', arguments: { actions } }] }
        : { text: 'Videoyu arşive taşımayı ve eski çekimleri Çöp Kutusu’na göndermeyi önerdim.' },
    );
    app = await AppSession.launch({ display, home });
    const { id } = await app.invoke('volume_add', { path: root });
    assert.equal((await app.scan(id)).payload.cancelled, false);
    await app.refresh();
  });
  after(async () => {
    await app?.close();
    await model?.close();
    home?.remove();
    await display?.stop();
  });

  test('each name is whole, the destination folder shows, and the folder goes with its indexed size', async () => {
    await app.waitForElement('.side-nav .side-item[title="Ayarlar"]');
    await app.nav('Ayarlar');
    await app.type(await app.waitForElement('#settings-base-url'), SELECT_ALL + model.baseUrl);
    await app.clickByText('.settings-actions button', 'Bağlantıyı test et');
    await app.waitForElement('.settings-msg.is-ok', { text: 'Bağlandı' });
    await app.clickByText('.settings-actions button', 'Kaydet');
    await app.waitForElement('.settings-msg.is-ok', { text: 'Kaydedildi' });
    await app.nav('Tarama');
    await app.click('button[aria-controls="varnholme-chat-panel"]');
    await app.type(await app.waitForElement('#varnholme-chat-panel textarea.chat-input'), 'Boğaz videosunu arşive taşı');
    await app.clickByText('#varnholme-chat-panel .chat-send', 'Gönder');
    await app.waitForElement('#varnholme-chat-panel .chat-bubble.is-assistant button', { text: 'Taslağı incele' });

    for (const [width, height] of [
      [1600, 1000],
      [1100, 760],
    ]) {
      const where = `${width}x${height}`;
      await app.setWindowRect({ width, height });
      await app.waitForScript((w) => window.innerWidth === w, { what: `a window ${width} wide` }, width);
      await app.clickByText('#varnholme-chat-panel .chat-bubble.is-assistant button', 'Taslağı incele');
      await app.waitForElement('.draft-dialog');
      await app.settle();
      const [move, trash] = await rows(app);
      assert.deepEqual(
        move.paths.map((p) => [p.name, p.folder]),
        [
          [NAME, 'Videolar/'],
          [NAME, `${DEST.at(-1)}/`],
        ],
        where,
      );
      for (const p of move.paths) {
        assert.equal(p.nameInView, true, `${where}: the name is whole and in view (${JSON.stringify(p)})`);
        assert.equal(p.folderInView, true, `${where}: the folder above the name shows its own name (${JSON.stringify(p)})`);
      }
      assert.ok(move.paths[1].folderCut, `${where}: the long destination folder is cut at its start`);
      assert.ok(move.paths.every((p) => p.nameLines >= 2), `${where}: the long name wraps (${JSON.stringify(move.paths)})`);
      assert.deepEqual(
        trash.paths.map((p) => [p.name, p.folder, p.nameInView, p.folderInView]),
        [[OLD, 'Belgelerim ve kişisel dosyalarımın tamamı/', true, true]],
        where,
      );
      // Three files of 160 KB: what the index holds for the folder, not the model's 0.
      assert.equal(trash.size, '480,00 KB', where);
      assert.match(await app.text('[data-testid="draft-summary"]'), /1 dosya .* · 480,00 KB · 1 taşı\/yeniden adlandır/);
      // Shown on two lines each, read (and copied) as the two paths as written.
      assert.deepEqual(await app.textContents('.draft-dialog .draft-row:not(.draft-row-head) .draft-target'), [
        `${from} → ${to}`,
        old,
      ]);
      await app.screenshot(`draft-dialog-long-names-${where}`);
      await app.clickByText('.draft-buttons button', 'İptal');
      await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });
    }
    assert.ok(existsSync(from) && existsSync(old), 'nothing moves while only looked at');
  });
});
