// The main road in the real window, driven as a user would: the home screen of a new user, a folder
// added through the real folder picker and scanned, its listing read against the disk, a map tile
// opened and left by the breadcrumb, the last folder found again after a restart, rescans with the
// open folder kept or gone, the volume removed; screenshots of the home and items screens in both
// themes at two window sizes. The tests run in order on one app and one home.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, cancelPicker, chooseInPicker, freshHome, startDisplay, waitFor } from './harness.mjs';

const PICKER_TITLE = 'Tarama klasörü seç';

const KB = 1024;
const TREE = {
  'video.bin': new Uint8Array(2 * KB * KB),
  photos: { 'a.jpg': new Uint8Array(3 * KB), 'b.jpg': new Uint8Array(1536) },
  'notes.txt': 'notes',
};
// Sizes as the page shows them: two decimals by default, Turkish number style.
const SHOWN = { 'video.bin': '2,00 MB', photos: '4,50 KB', 'notes.txt': '5 B', 'a.jpg': '3,00 KB', 'b.jpg': '1,50 KB' };

/** Bytes below `path` as the disk has them (apparent sizes). */
function diskSize(path) {
  const st = statSync(path);
  if (!st.isDirectory()) return st.size;
  return readdirSync(path).reduce((sum, name) => sum + diskSize(join(path, name)), 0);
}


const rowNames = (app) => app.texts('.folder-row .folder-row-name');
/** Each row's size text without its share. */
const rowSizes = (app) =>
  app.exec(() => Array.from(document.querySelectorAll('.folder-row .folder-row-size')).map((e) => e.firstChild.textContent.trim()));

/**
 * The list shows the folder's rows in the index's order, each with its size as the disk has it;
 * the index holds exactly the folder's entries.
 */
async function expectListing(app, volumeId, parentId, dir) {
  const { rows } = await app.invoke('query_children', { volumeId, parentId });
  assert.deepEqual(rows.map((r) => r.name).sort(), readdirSync(dir).sort());
  for (const r of rows) assert.equal(r.size, diskSize(join(dir, r.name)), r.name);
  assert.deepEqual(await rowNames(app), rows.map((r) => r.name));
  assert.deepEqual(await rowSizes(app), rows.map((r) => SHOWN[r.name]));
}

describe('the main road in the window', () => {
  let display;
  let home;
  let root;
  let app;
  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    root = home.tree('scanme', TREE);
    app = await AppSession.launch({ display, home });
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await display?.stop();
  });

  test('a new user sees the home screen and its way to add a folder', async () => {
    await app.waitForElement('.home-empty', { text: 'İlk taramayı başlatmak için bir klasör veya disk ekleyin.' });
    await app.waitForElement('.home-hero-actions .btn-primary');
  });

  test('the real picker closed with Escape adds nothing', async () => {
    await app.click('.home-hero-actions .btn-primary');
    await cancelPicker(display, PICKER_TITLE);
    await app.waitForElement('.home-hero-actions .btn-primary:not([disabled])');
    assert.deepEqual(await app.invoke('volumes_list'), []);
  });

  test('a folder chosen in the real picker is scanned and listed as the index holds it, with the sizes on disk', async () => {
    await app.click('.home-hero-actions .btn-primary');
    await chooseInPicker(display, PICKER_TITLE, root);
    await app.waitForElement('.folder-row', { text: 'video.bin' });
    const [volume] = await app.invoke('volumes_list');
    assert.equal(volume.root_path, root);
    await expectListing(app, volume.id, null, root);
  });

  test('a map tile opens its folder and the breadcrumb goes back', async () => {
    const tiles = await app.findAll('.tm-tile:not([disabled])');
    let photos;
    for (const tile of tiles) if ((await app.attribute(tile, 'aria-label')).startsWith('photos')) photos = tile;
    assert.ok(photos, 'a tile for the folder');
    await app.click(photos);
    await app.waitForElement('.crumb.is-current', { text: 'photos' });
    await app.waitForElement('.folder-row', { text: 'a.jpg' });
    const [volume] = await app.invoke('volumes_list');
    const top = await app.invoke('query_children', { volumeId: volume.id });
    await expectListing(app, volume.id, top.rows.find((r) => r.name === 'photos').id, join(root, 'photos'));

    await app.click('.crumbs button.crumb');
    await app.waitForElement('.folder-row', { text: 'video.bin' });
    assert.deepEqual((await rowNames(app)).sort(), readdirSync(root).sort());
  });

  test('screenshots of the home and items screens in both themes at two sizes', async () => {
    for (const theme of ['dark', 'light']) {
      await app.setTheme(theme);
      for (const [width, height] of [
        [1600, 1000],
        [1100, 760],
      ]) {
        await app.setWindowRect({ width, height });
        for (const [screen, nav, ready] of [
          ['home', 'Tarama', '.vol-card'],
          ['items', 'Öğeler', '.folder-row'],
        ]) {
          await app.click(`.side-nav .side-item[title="${nav}"]`);
          await app.waitForElement(ready);
          // The home figures count up again each time the screen shows: wait until they rest at one
          // registered, indexed folder.
          if (screen === 'home') {
            let steady = 0;
            await waitFor(async () => {
              const figures = await app.exec(() =>
                Array.from(document.querySelectorAll('.home-figure-value'), (e) => e.textContent.trim()).slice(0, 2),
              );
              steady = figures.every((t) => t === '1') ? steady + 1 : 0;
              return steady >= 10;
            }, { interval: 100, what: 'the home figures' });
          }
          await app.settle();
          await app.screenshot(`${screen}-${theme}-${width}x${height}`);
        }
      }
    }
  });

  const openPhotosByTile = async () => {
    await app.click('.side-nav .side-item[title="Öğeler"]');
    await app.waitForElement('.folder-row', { text: 'video.bin' });
    for (const tile of await app.findAll('.tm-tile:not([disabled])')) {
      if ((await app.attribute(tile, 'aria-label')).startsWith('photos')) return app.click(tile);
    }
    throw new Error('no tile for photos');
  };
  const expectPhotosOpen = async () => {
    await app.waitForElement('.crumb.is-current', { text: 'photos' });
    await app.waitForElement('.folder-row', { text: 'a.jpg' });
    assert.deepEqual((await rowNames(app)).sort(), ['a.jpg', 'b.jpg']);
  };

  test('after a restart the items screen opens the last folder again', async () => {
    await openPhotosByTile();
    await expectPhotosOpen();
    await app.close();
    app = await AppSession.launch({ display, home });
    await app.waitForElement('.vol-card');
    await app.click('.side-nav .side-item[title="Öğeler"]');
    await expectPhotosOpen();
  });

  test('a rescan keeps the open folder when it still exists', async () => {
    const [volume] = await app.invoke('volumes_list');
    await app.record('scan_finished');
    await app.clickByText('.browse-toolbar button', 'Yeniden tara');
    const finished = await app.waitForEvent('scan_finished', (p) => p.volume_id === volume.id);
    assert.equal(finished.cancelled, false);
    await app.waitForElement('.browse-toolbar button:not([disabled])', { text: 'Yeniden tara' });
    await expectPhotosOpen();
  });

  test('a rescan after the open folder was deleted goes back to the volume root', async () => {
    const [volume] = await app.invoke('volumes_list');
    await expectPhotosOpen();
    rmSync(join(root, 'photos'), { recursive: true });
    await app.record('scan_finished');
    await app.clickByText('.browse-toolbar button', 'Yeniden tara');
    await app.waitForEvent('scan_finished', (p) => p.volume_id === volume.id);
    await app.waitForElement('.folder-row', { text: 'video.bin' });
    assert.equal(await app.findAll('.crumbs button.crumb').then((c) => c.length), 0, 'the root is the current crumb');
    assert.deepEqual((await rowNames(app)).sort(), readdirSync(root).sort());
  });

  test('a folder of 3,001 entries shows its largest, says how many it holds, and keeps its true total', async () => {
    // 2,499 files of 1 KiB, 501 of 1,000 B (the ones the listing leaves out) and one of 3 MiB whose
    // name sorts last.
    const big = join(root, 'big');
    mkdirSync(big);
    for (let i = 0; i < 3000; i++) writeFileSync(join(big, `f${String(i).padStart(4, '0')}`), new Uint8Array(i < 501 ? 1000 : KB));
    writeFileSync(join(big, 'zzz-largest'), new Uint8Array(3 * KB * KB));
    const [volume] = await app.invoke('volumes_list');
    await app.setTheme('dark');
    await app.setWindowRect({ width: 1600, height: 1000 });
    await app.nav('Öğeler');
    await app.waitForElement('.folder-row', { text: 'video.bin' });
    await app.record('scan_finished');
    await app.clickByText('.browse-toolbar button', 'Yeniden tara');
    await app.waitForEvent('scan_finished', (p) => p.volume_id === volume.id);
    await app.click(await app.waitForElement('.folder-row', { text: 'big' }));
    await app.waitForElement('.crumb.is-current', { text: 'big' });

    await app.waitForElement('.browse-list-cut', { text: 'En büyük 2.500 öğe gösteriliyor (toplam 3.001)' });
    // 3 MiB + 2,499 KiB + 501,000 B; the rows alone would make 5,44 MB.
    assert.equal(await app.text('.browse-list-head .num'), '3001 öğe · 5,92 MB');
    const labels = await Promise.all((await app.findAll('.tm-tile')).map((t) => app.attribute(t, 'aria-label')));
    assert.ok(labels.some((l) => l.startsWith('zzz-largest — 3,00 MB')), labels.join('\n'));
    // Diğer holds everything without a tile of its own, listed or not: the 1 KiB files beside the
    // largest one's tile are tiles of their own too.
    const singles = labels.length - 1;
    const restBytes = 3 * KB * KB + 2499 * KB + 501 * 1000 - 3 * KB * KB - (singles - 1) * KB;
    const mb = (bytes) => `${(bytes / KB / KB).toFixed(2).replace('.', ',')} MB`;
    assert.deepEqual(labels.filter((l) => l.startsWith('Diğer (')), [`Diğer (${3001 - singles}) — ${mb(restBytes)}`]);
    await app.settle();
    await app.screenshot('items-big-folder-dark-1600x1000');
  });

  test('removing the volume from the home screen empties the list', async () => {
    await app.click('.side-nav .side-item[title="Tarama"]');
    await app.click(await app.waitForElement('.vol-card-remove'));
    await app.waitForElement('.home-empty');
    assert.deepEqual(await app.invoke('volumes_list'), []);
  });
});
