// Hard-linked backup snapshots in the real window: a later snapshot lists names whose data the first
// snapshot carries. Such a row says so (a marker whose tooltip explains it), and the folder's header,
// shares, bars and map add up to what its totals count. The tooltip is shown with the real pointer.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, linkSync, mkdirSync, openSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { AppSession, freshHome, screenCapture, sleep, startDisplay, waitFor, xtool } from './harness.mjs';

const KB = 1024;
const TOOLTIP = 'Bu dosyanın verisi başka bir adıyla sayıldı (sabit bağlantı)';

function sparse(path, size) {
  mkdirSync(dirname(path), { recursive: true });
  const fd = openSync(path, 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
}

function link(from, to) {
  mkdirSync(dirname(to), { recursive: true });
  linkSync(from, to);
}

// Day 1 holds everything; day 2 links the film and the photos to day 1 and has a new report.
function writeSnapshots(root) {
  const day1 = join(root, 'yedek', '2026-12-01');
  const day2 = join(root, 'yedek', '2026-12-02');
  sparse(join(day1, 'film.mkv'), 2000 * KB);
  sparse(join(day1, 'fotoğraflar', 'tatil.jpg'), 1500 * KB);
  sparse(join(day1, 'rapor.odt'), 300 * KB);
  link(join(day1, 'film.mkv'), join(day2, 'film.mkv'));
  link(join(day1, 'fotoğraflar', 'tatil.jpg'), join(day2, 'fotoğraflar', 'tatil.jpg'));
  sparse(join(day2, 'rapor.odt'), 700 * KB);
}

/** Every row as drawn: name, size text, share text, marker tooltip, bar width. */
const drawnRows = (app) =>
  app.exec(() =>
    Array.from(document.querySelectorAll('.folder-row'), (el) => ({
      name: el.querySelector('.folder-row-name').textContent,
      count: el.querySelector('.folder-row-count').textContent,
      share: el.querySelector('.folder-row-size small')?.textContent ?? null,
      marker: el.querySelector('.folder-row-elsewhere')?.getAttribute('title') ?? null,
      bar: el.querySelector('.folder-row-bar > span').style.width,
    })),
  );

describe('hard-linked snapshots in the window', () => {
  let display;
  let home;
  let app;
  let root;

  before(async () => {
    display = await startDisplay({ width: 1280, height: 800 });
    home = freshHome();
    root = join(home.root, 'yedekler');
    writeSnapshots(root);
    app = await AppSession.launch({ display, home });
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await display?.stop();
  });

  test('a name counted under another is marked, and the folder adds up', async () => {
    await app.setWindowRect({ x: 0, y: 0, width: 1280, height: 800 });
    const volume = await app.invoke('volume_add', { path: root });
    await app.scan(volume.id);

    // The engine's answer: day 2's film and photo are carried by day 1.
    const top = await app.invoke('query_children', { volumeId: volume.id });
    const backups = top.rows.find((r) => r.name === 'yedek');
    const days = await app.invoke('query_children', { volumeId: volume.id, parentId: backups.id });
    const day2 = days.rows.find((r) => r.name === '2026-12-02');
    assert.equal(day2.size, 700 * KB);
    const listing = await app.invoke('query_children', { volumeId: volume.id, parentId: day2.id });
    const flags = Object.fromEntries(listing.rows.map((r) => [r.name, r.counted_elsewhere]));
    assert.deepEqual(flags, { fotoğraflar: false, 'film.mkv': true, 'rapor.odt': false });

    await app.refresh();
    await app.click(await app.waitForElement('.side-volume:not([disabled])'));
    await app.click(await app.waitForElement('.folder-row', { text: 'yedek' }));
    await app.click(await app.waitForElement('.folder-row', { text: '2026-12-02' }));
    await app.waitForElement('.folder-row', { text: 'film.mkv' });
    await app.settle();

    const head = await app.text('.browse-list-head .muted');
    assert.equal(head, '3 öğe · 700,00 KB');
    const rows = await drawnRows(app);
    const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
    assert.equal(byName['film.mkv'].marker, TOOLTIP);
    assert.equal(byName['film.mkv'].share, null);
    assert.equal(byName['film.mkv'].bar, '0%');
    assert.equal(byName['film.mkv'].count, 'dosya · sabit bağlantı');
    assert.equal(byName['rapor.odt'].marker, null);
    assert.equal(byName['rapor.odt'].share, '100%');
    assert.equal(byName['fotoğraflar'].share, '0%');
    const shares = rows.map((r) => (r.share ? Number.parseInt(r.share, 10) : 0));
    assert.ok(shares.reduce((s, v) => s + v, 0) <= 100, `shares ${shares.join(', ')}`);
    // The map draws only what the folder counts.
    const tiles = await app.exec(() =>
      Array.from(document.querySelectorAll('.treemap .tm-tile'), (el) => el.getAttribute('aria-label').split(' — ')[0]),
    );
    assert.deepEqual(tiles, ['rapor.odt']);
    await app.screenshot('hard-links-items-1280x800');

    // The photo folder holds only another name: 0 B, and inside it the reason.
    await app.click(await app.waitForElement('.folder-row', { text: 'fotoğraflar' }));
    await app.waitForElement('.folder-row', { text: 'tatil.jpg' });
    await app.settle();
    assert.equal(await app.text('.browse-list-head .muted'), '1 öğe · 0 B');
    assert.equal((await drawnRows(app))[0].marker, TOOLTIP);

    // The real pointer on the marker shows the tooltip.
    await app.exec(() => {
      window.__e2eMoves = [];
      addEventListener('mousemove', (e) => window.__e2eMoves.push([e.screenX, e.screenY, e.clientX, e.clientY]), true);
    });
    await xtool(display, 'xdotool', 'mousemove', '640', '400');
    const [sx, sy, cx, cy] = await waitFor(
      async () => (await app.exec(() => window.__e2eMoves)).at(-1),
      { what: 'the pointer on the page', timeout: 5_000 },
    );
    const box = await app.exec(() => {
      const r = document.querySelector('.folder-row-elsewhere').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await xtool(display, 'xdotool', 'mousemove', String(Math.round(sx - cx + box.x)), String(Math.round(sy - cy + box.y)));
    await sleep(2_000);
    await screenCapture(display, 'hard-links-tooltip-1280x800');
  });
});
