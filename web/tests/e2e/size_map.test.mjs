// The size map in the real window at 1280×800: a folder whose entries spread from tens of
// megabytes down to a few bytes is scanned, and the tiles drawn for it are measured. The floor that
// keeps small entries visible must never draw a larger entry smaller than a smaller one; a
// screenshot of the map in both themes.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, mkdirSync, openSync, ftruncateSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, freshHome, startDisplay, waitFor } from './harness.mjs';

const KB = 1024;
const MB = KB * KB;
// Two folders close in size (the larger one was once drawn the smaller), then a steep fall.
const ENTRIES = [
  ['arşiv', 27_892_122, 'dir'],
  ['fotoğraflar', 18_350_080, 'dir'],
  ['video.bin', 900 * KB],
  ['rapor.pdf', 300 * KB],
  ['notlar.db', 64 * KB],
  ['ikon.png', 16 * KB],
  ['a.txt', 4 * KB],
  ['b.txt', KB],
  ['c.txt', 512],
  ['d.txt', 100],
  ['e.txt', 10],
];

/** A file of `size` bytes that takes no room on disk: the scan counts its length. */
function sparse(path, size) {
  const fd = openSync(path, 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
}

function writeTree(root) {
  mkdirSync(root, { recursive: true });
  for (const [name, size, kind] of ENTRIES) {
    if (kind === 'dir') {
      mkdirSync(join(root, name));
      sparse(join(root, name, 'veri.bin'), size);
    } else {
      sparse(join(root, name), size);
    }
  }
}

/** Every tile as drawn: its name (from the accessible name "{name} — {size}") and its box. */
const drawnTiles = (app) =>
  app.exec(() =>
    Array.from(document.querySelectorAll('.treemap .tm-tile'), (el) => {
      const r = el.getBoundingClientRect();
      return { name: el.getAttribute('aria-label').split(' — ')[0], width: r.width, height: r.height };
    }),
  );

describe('the size map in the window', () => {
  let display;
  let home;
  let app;
  let root;

  before(async () => {
    display = await startDisplay({ width: 1280, height: 800 });
    home = freshHome();
    root = join(home.root, 'dağılım');
    writeTree(root);
    app = await AppSession.launch({ display, home });
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await display?.stop();
  });

  test('at 1280×800 a larger entry is never drawn smaller than a smaller one', async () => {
    await app.setWindowRect({ x: 0, y: 0, width: 1280, height: 800 });
    await app.waitForScript(() => window.innerWidth === 1280 && window.innerHeight === 800, {
      what: 'a window of 1280x800',
    });
    const volume = await app.invoke('volume_add', { path: root });
    await app.scan(volume.id);
    const { rows } = await app.invoke('query_children', { volumeId: volume.id });
    const sizeOf = new Map(rows.map((r) => [r.name, r.size]));
    for (const [name, size] of ENTRIES) assert.equal(sizeOf.get(name), size, name);

    await app.refresh();
    await app.click(await app.waitForElement('.side-volume:not([disabled])'));
    await app.waitForElement('.folder-row', { text: 'arşiv' });
    await app.waitForElement('.treemap .tm-tile');
    await app.settle();

    const tiles = await drawnTiles(app);
    // Eight tiles for the largest entries, the small rest as "Diğer (3)".
    assert.equal(tiles.length, 9);
    const rest = tiles.find((t) => t.name.startsWith('Diğer'));
    assert.equal(rest?.name, 'Diğer (3)');
    sizeOf.set(rest.name, 512 + 100 + 10);
    const area = (t) => t.width * t.height;
    const byName = new Map(tiles.map((t) => [t.name, t]));
    for (const a of tiles)
      for (const b of tiles) {
        if (sizeOf.get(a.name) <= sizeOf.get(b.name)) continue;
        // Entries raised to the same visibility floor get equal areas; their drawn boxes differ only
        // by the gap around tiles of other shapes, well within 2 %.
        assert.ok(
          area(a) >= area(b) * 0.98,
          `${a.name} (${sizeOf.get(a.name)} B) is drawn ${a.width}×${a.height}, ` +
            `${b.name} (${sizeOf.get(b.name)} B) ${b.width}×${b.height}`,
        );
      }
    // The two folders the floor once swapped, and each against the first file: strictly in order.
    const ordered = ['arşiv', 'fotoğraflar', 'video.bin'].map((n) => area(byName.get(n)));
    assert.ok(ordered[0] > ordered[1] && ordered[1] > ordered[2], `areas ${ordered.join(' > ')}`);

    for (const theme of ['dark', 'light']) {
      await app.setTheme(theme);
      await app.click('.side-nav .side-item[title="Öğeler"]');
      await app.waitForElement('.treemap .tm-tile');
      await waitFor(async () => (await drawnTiles(app)).length === 9, { what: 'the tiles' });
      await app.settle();
      await app.screenshot(`size-map-${theme}-1280x800`);
    }
  });
});
