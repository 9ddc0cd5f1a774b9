// Details of the items and duplicates screens in the real window: the map's hint to open a folder
// sits under the map and only where a folder can be opened; the duplicates screen's green banner of a
// finished hash goes when the folder it spoke of is removed; at the narrowest window the duplicates
// controls stay on one row. The tests run in order on one app and one home.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { AppSession, freshHome, startDisplay, waitFor } from './harness.mjs';

const copy = new Uint8Array(40 * 1024).map((_, i) => (i * 13) % 241);
const HINT = 'Klasöre tıkla → içine gir';

/** The hint's box and every tile's box, in page pixels; null for the hint when none is shown. */
const hintAndTiles = (app) =>
  app.exec(() => {
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    const hint = Array.from(document.querySelectorAll('.tm-hint')).find((e) => e.getClientRects().length > 0);
    return {
      hint: hint ? { ...box(hint), text: hint.textContent } : null,
      tiles: Array.from(document.querySelectorAll('.treemap .tm-tile'), box),
      map: box(document.querySelector('.treemap')),
    };
  });

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

describe('details of the items and duplicates screens', () => {
  let display;
  let home;
  let app;
  const volumes = {};

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    const withFolders = { 'kopya 1.bin': copy, 'kopya 2.bin': copy, Belgeler: { 'a.txt': 'a'.repeat(9000) }, Resimler: { 'b.txt': 'b'.repeat(7000) } };
    const filesOnly = Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`dosya ${i}.bin`, 'x'.repeat(2000 * (i + 1))]));
    app = await AppSession.launch({ display, home });
    for (const [name, tree] of [['klasorlu', withFolders], ['dosyali', filesOnly]]) {
      const { id } = await app.invoke('volume_add', { path: home.tree(name, tree) });
      assert.equal((await app.scan(id)).payload.cancelled, false);
      volumes[name] = id;
    }
    await app.refresh();
    await app.waitForElement('.side-volume');
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await display?.stop();
  });

  async function openVolume(name) {
    await app.clickByText('.side-volume', (await app.texts('.side-volume')).find((t) => t.includes(name)).trim());
    await app.waitForElement('.tm-tile');
    await app.settle();
  }

  test('the hint to open a folder shows under the map, never over a tile, and not in a folder of files', async () => {
    await openVolume('klasorlu');
    const withFolders = await hintAndTiles(app);
    assert.equal(withFolders.hint?.text, HINT);
    assert.ok(withFolders.tiles.length >= 3);
    for (const tile of withFolders.tiles) assert.ok(!overlaps(withFolders.hint, tile), 'the hint covers no tile');
    assert.ok(withFolders.hint.top >= withFolders.map.bottom, 'the hint is under the map');
    await app.screenshot('details-map-hint-folders');

    await openVolume('dosyali');
    const filesOnly = await hintAndTiles(app);
    assert.ok(filesOnly.tiles.length >= 3);
    assert.equal(filesOnly.hint, null, 'nothing to open, no hint');
    await app.screenshot('details-map-hint-files-only');
  });

  test('at the narrowest window the duplicates controls stay on one row', async () => {
    await app.nav('Yinelenenler');
    await app.waitForElement('.dup-controls .btn-primary', { text: 'Hash başlat' });
    for (const width of [900, 1000, 1180, 1600]) {
      await app.setWindowRect({ width, height: 760 });
      const inner = await waitFor(
        async () => {
          const w = await app.exec(() => window.innerWidth);
          return Math.abs(w - width) <= 60 ? w : null;
        },
        { what: `a window about ${width} wide` },
      );
      await app.settle();
      // Vertical centres: the controls differ in height, and the spacer has none.
      const centres = await app.exec(() =>
        Array.from(document.querySelector('.dup-controls').children, (e) => {
          const r = e.getBoundingClientRect();
          return Math.round(r.top + r.height / 2);
        }),
      );
      assert.ok(Math.max(...centres) - Math.min(...centres) <= 3, `one row at ${inner} px: ${centres}`);
      const button = await app.exec(() => document.querySelector('.dup-controls .btn-primary').getBoundingClientRect().right);
      assert.ok(button <= inner, 'the button is inside the window');
      if (width === 900) await app.screenshot('details-duplicates-900');
    }
    await app.setWindowRect({ width: 1600, height: 1000 });
  });

  test('the banner of a finished hash goes when every folder is removed', async () => {
    await app.nav('Yinelenenler');
    await app.waitForScript(
      (id) => document.querySelector('.dup-page select')?.value === String(id),
      {},
      volumes.klasorlu,
    );
    await app.click(await app.waitForElement('.dup-controls .btn-primary:not([disabled])', { text: 'Hash başlat' }));
    await app.waitForElement('.dup-page .banner-ok', { text: 'Hash tamamlandı' });

    await app.nav('Tarama');
    for (let left = 2; left > 0; left--) {
      await app.click(await app.waitForElement('.vol-card button[aria-label="Listeden sil"]'));
      await waitFor(async () => (await app.findAll('.vol-card')).length === left - 1, { what: `${left - 1} cards` });
    }
    await app.nav('Yinelenenler');
    await app.waitForElement('.dup-chip', { text: 'Klasör yok' });
    assert.equal((await app.findAll('.dup-page .banner-ok')).length, 0, 'no banner about a folder that is gone');
    await app.screenshot('details-duplicates-no-folders');
  });
});
