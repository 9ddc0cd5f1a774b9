// The page the window shows today, driven as a user would: a folder added (through the real folder
// picker) and scanned through the bridge, its listing read, a folder opened and left again, the
// theme switched; screenshots at two window sizes in both themes.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, cancelPicker, chooseInPicker, freshHome, startDisplay } from './harness.mjs';

const PICKER_TITLE = 'Tarama klasörü seç';

const KB = 1024;
const TREE = {
  'video.bin': new Uint8Array(2 * KB * KB),
  photos: { 'a.jpg': new Uint8Array(3 * KB), 'b.jpg': new Uint8Array(1536) },
  'notes.txt': 'notes',
};
// The page shows sizes with two decimals by default, in Turkish number style.
const SHOWN = { 'video.bin': '2,00 MB', photos: '4,50 KB', 'notes.txt': '5 B', 'a.jpg': '3,00 KB', 'b.jpg': '1,50 KB' };

/** Bytes below `path` as the disk has them (apparent sizes). */
function diskSize(path) {
  const st = statSync(path);
  if (!st.isDirectory()) return st.size;
  return readdirSync(path).reduce((sum, name) => sum + diskSize(join(path, name)), 0);
}

const rowNames = (app) => app.texts('.frame-row .frame-row-name');
const rowSizes = (app) => app.texts('.frame-row .num');

describe('the foundation page in the window', () => {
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

  test('a new user sees the empty page', async () => {
    await app.waitForElement('.frame-side', { text: 'Henüz kayıtlı tarama yok.' });
    assert.equal(await app.text('.page-title'), 'Varnholme');
    assert.equal(await app.text('.frame-list-head .num'), '0 öğe · 0 B');
  });

  const openPicker = () =>
    app.invoke('plugin:dialog|open', { options: { directory: true, multiple: false, title: PICKER_TITLE } });

  test('the real picker closed with Escape answers no folder', async () => {
    const picked = openPicker();
    await cancelPicker(display, PICKER_TITLE);
    assert.equal(await picked, null);
  });

  test('a folder chosen in the real picker is added and scanned through the bridge', async () => {
    const picked = openPicker();
    await chooseInPicker(display, PICKER_TITLE, root);
    assert.equal(await picked, root);

    const volume = await app.invoke('volume_add', { path: root });
    const scan = await app.scan(volume.id);
    assert.equal(scan.payload.cancelled, false);
    assert.equal(scan.payload.files_seen, 4);
    const top = await app.invoke('query_children', { volumeId: volume.id });
    assert.deepEqual(
      Object.fromEntries(top.map((r) => [r.name, r.size])),
      Object.fromEntries(readdirSync(root).map((n) => [n, diskSize(join(root, n))])),
    );
  });

  test('the page lists the scanned folder, largest first, with the sizes on disk', async () => {
    await app.refresh();
    await app.waitForElement('button.frame-volume', { text: root });
    await app.waitForElement('.frame-row');
    const names = readdirSync(root).sort((a, b) => diskSize(join(root, b)) - diskSize(join(root, a)));
    assert.deepEqual(await rowNames(app), names);
    assert.deepEqual(await rowSizes(app), names.map((n) => SHOWN[n]));
    assert.equal(await app.text('.page-title'), root);
    await app.waitForElement('[data-testid="total-size"]', { text: '2,00 MB' });
  });

  test('a folder row opens the folder and the back button returns', async () => {
    const [photos] = await app.findAll('.frame-row:not([disabled])');
    await app.click(photos);
    await app.waitForElement('.page-title', { text: `${root} / photos` });
    await app.waitForElement('.frame-row', { text: 'a.jpg' });
    assert.deepEqual(await rowNames(app), ['a.jpg', 'b.jpg']);
    assert.deepEqual(await rowSizes(app), [SHOWN['a.jpg'], SHOWN['b.jpg']]);

    await app.click('button[aria-label="Üst klasör"]');
    await app.waitForElement('.frame-row', { text: 'video.bin' });
    assert.equal(await app.text('.page-title'), root);
  });

  test('screenshots in both themes at two window sizes', async () => {
    for (const [width, height] of [
      [1600, 1000],
      [1100, 760],
    ]) {
      await app.setWindowRect({ width, height });
      for (const [theme, label] of [
        ['dark', 'Koyu'],
        ['light', 'Açık'],
      ]) {
        const buttons = await app.findAll('[aria-label="Tema"] button');
        for (const b of buttons) if ((await app.text(b)).trim() === label) await app.click(b);
        await app.waitForScript((t) => document.documentElement.getAttribute('data-theme') === t, {}, theme);
        // The cards' rise and the theme's transitions settle before the picture.
        await app.waitForScript(() => document.getAnimations().every((a) => a.playState !== 'running'));
        await app.screenshot(`foundation-${theme}-${width}x${height}`);
      }
    }
  });
});
