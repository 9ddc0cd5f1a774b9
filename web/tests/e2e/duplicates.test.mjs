// The duplicates screen in the real window: a folder with known duplicate sets is scanned and hashed
// from the screens, its groups and reclaimable bytes are read against jdupes, and the chosen copies
// go to the real (throw-away) Trash through the draft dialog; one copy moved away behind the app's
// back makes the removal fail for it alone, and the retry finishes it once it is back. Every copy of
// a group ticked is refused; the folder removed from its home card leaves the screen. Screenshots of
// the screen and the dialog in both themes. The tests run in order on one app and one home.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  existsSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  renameSync,
  statSync,
  utimesSync,
  writeFileSync,
} from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { promisify } from 'node:util';
import { AppSession, freshHome, startDisplay, trashed, waitFor } from './harness.mjs';

const execFileP = promisify(execFile);

const KB = 1024;
const T0 = 1_700_000_000;

/** Bytes that differ from seed to seed all through, so no two sets share a prefix by chance. */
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

const photo = noise(1, 48 * KB);
const report = noise(2, 300 * KB);
const song = noise(3, KB * KB + 512);
const icon = noise(4, 2 * KB);
const left = noise(5, 200 * KB);
// Same size as `left` and equal but for the last byte: not a copy.
const right = Uint8Array.from(left, (b, i) => (i === left.length - 1 ? b ^ 1 : b));

// Path, content, mtime. Copies carry distinct times so the newest is known; two icons share theirs.
const FILES = [
  ['Fotoğraflar/tatil.jpg', photo, T0 + 10],
  ['Yedek/Fotoğraflar/tatil.jpg', photo, T0 + 30],
  ['Eski/tatil.jpg', photo, T0 + 20],
  ['Belgeler/rapor.pdf', report, T0 + 50],
  ['Arşiv/2023/rapor.pdf', report, T0 + 40],
  ['Müzik/şarkı.mp3', song, T0 + 60],
  ['Müzik/şarkı (1).mp3', song, T0 + 70],
  ['ikonlar/a kopya.png', icon, T0 + 5],
  ['ikonlar/b kopya.png', icon, T0 + 5],
  ['ikonlar/c.png', icon, T0 + 9],
  ['ikizler/sol.bin', left, T0 + 1],
  ['ikizler/sağ.bin', right, T0 + 2],
  // Same size as the reports, other bytes.
  ['Belgeler/taslak.pdf', noise(6, 300 * KB), T0 + 3],
  ['notlar.txt', new TextEncoder().encode('notlar'), T0 + 4],
];

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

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

function writeFiles(root) {
  for (const [rel, bytes, mtime] of FILES) {
    const path = join(root, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, bytes);
    utimesSync(path, mtime, mtime);
  }
}

/** Every file below `dir`: relative path → content digest and mtime. */
function snapshot(dir, root = dir, out = new Map()) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const st = statSync(path);
    if (st.isDirectory()) snapshot(path, root, out);
    else out.set(relative(root, path), { sha: sha256(readFileSync(path)), mtimeMs: st.mtimeMs });
  }
  return out;
}

/**
 * The duplicate sets jdupes finds below `root`, each as sorted paths, keyed by their SHA-256, with
 * the bytes a removal of all but one copy gives back.
 */
async function jdupesSets(root) {
  const { stdout } = await execFileP('jdupes', ['-r', '-q', root]);
  const sets = new Map();
  for (const block of stdout.split('\n\n')) {
    const paths = block.split('\n').filter((l) => l !== '');
    if (paths.length === 0) continue;
    const bytes = readFileSync(paths[0]);
    sets.set(sha256(bytes), { paths: paths.sort(), reclaimable: bytes.length * (paths.length - 1) });
  }
  return sets;
}

/** The group rows as the screen shows them. */
const groupRows = (app) =>
  app.exec(() =>
    Array.from(document.querySelectorAll('.dup-groups button.dup-group'), (b) => ({
      hash: b.querySelector('.dup-hash').title,
      reclaimable: b.querySelector('.dup-reclaim').textContent.trim(),
      active: b.getAttribute('aria-pressed') === 'true',
    })),
  );

/** The file rows of the active group: path, chosen for removal, marked newest. */
const fileRows = (app) =>
  app.exec(() =>
    Array.from(document.querySelectorAll('.dup-files .dup-file:not(.dup-file-head)'), (r) => ({
      path: r.querySelector('.dup-file-path').title,
      chosen: r.querySelector('input[type=checkbox]').checked,
      newest: r.querySelector('.dup-newest') !== null,
    })),
  );

const figureText = (app, css) => app.exec((c) => document.querySelector(c)?.textContent.trim() ?? null, css);

/** Makes the group of `hash` active and waits until its files are listed (as `paths`, any order). */
async function openGroup(app, hash, paths) {
  await app.click(await app.waitForElement(`.dup-groups button.dup-group .dup-hash[title="${hash}"]`));
  let rows = [];
  await waitFor(
    async () => {
      rows = await fileRows(app);
      const head = await app.exec(() => document.querySelector('.dup-files .dup-pane-head .mono')?.title);
      return head === hash && JSON.stringify(rows.map((r) => r.path).sort()) === JSON.stringify([...paths].sort());
    },
    { what: `the files of group ${hash.slice(0, 8)}` },
  ).catch((e) => {
    assert.deepEqual(rows.map((r) => r.path).sort(), [...paths].sort(), e.message);
  });
  return rows;
}

describe('the duplicates screen in the window', () => {
  let display;
  let home;
  let root;
  let app;
  let volumeId;
  const path = (rel) => join(root, rel);
  const newestOf = (paths) => paths.reduce((a, b) => (statSync(a).mtimeMs >= statSync(b).mtimeMs ? a : b));

  /** The screen's groups equal jdupes's sets below the root: members, bytes and the texts shown. */
  async function expectGroupsOfJdupes() {
    const sets = await jdupesSets(root);
    const listed = await app.invoke('dup_list', { volumeId });
    assert.deepEqual(
      listed.map((g) => [g.hash, g.reclaimable]).sort(),
      [...sets].map(([hash, s]) => [hash, s.reclaimable]).sort(),
    );
    const hashes = JSON.stringify([...sets.keys()].sort());
    let rows = [];
    await waitFor(async () => {
      rows = await groupRows(app);
      return JSON.stringify(rows.map((r) => r.hash).sort()) === hashes;
    }, { what: `the ${sets.size} groups of jdupes` });
    assert.deepEqual(rows.map((r) => r.hash), listed.map((g) => g.hash), 'the rows in the order of the index');
    for (const row of rows) assert.equal(row.reclaimable, shownSize(sets.get(row.hash).reclaimable), row.hash);
    if (sets.size > 0) {
      const total = [...sets.values()].reduce((sum, s) => sum + s.reclaimable, 0);
      // The figure counts up to its value.
      await waitFor(async () => (await figureText(app, '[data-testid="dup-reclaimable"]')) === shownSize(total), {
        what: `the reclaimable figure ${shownSize(total)}`,
      });
      assert.equal(await figureText(app, '.dup-figure:first-child strong'), String(sets.size));
    }
    return sets;
  }

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    root = join(home.root, 'kopyalar');
    writeFiles(root);
    app = await AppSession.launch({ display, home });
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await display?.stop();
  });

  test('a folder scanned and hashed from the screens shows the sets jdupes finds, the newest copy unchosen', async () => {
    ({ id: volumeId } = await app.invoke('volume_add', { path: root }));
    await app.refresh();
    await app.waitForElement('.vol-card');
    await app.record('scan_finished');
    await app.clickByText('.vol-card button', 'Yeniden tara');
    const scanned = await app.waitForEvent('scan_finished', (p) => p.volume_id === volumeId);
    assert.equal(scanned.cancelled, false);

    await app.nav('Yinelenenler');
    await app.waitForElement('.dup-groups', { text: 'Grup yok. Tarama + Hash çalıştırın.' });
    await app.waitForScript((id) => document.querySelector('.dup-page select')?.value === String(id), {}, volumeId);
    await app.click(await app.waitForElement('.dup-controls .btn-primary:not([disabled])', { text: 'Hash başlat' }));
    await app.waitForElement('.dup-page .banner-ok', { text: 'Hash tamamlandı' });

    const sets = await expectGroupsOfJdupes();
    assert.equal(sets.size, 4, 'photos, reports, songs, icons; the twins and the same-size draft are no copies');
    for (const [hash, set] of sets) {
      const rows = await openGroup(app, hash, set.paths);
      const newest = newestOf(set.paths);
      // Equal times keep the earlier file; the two icons that share a time are not the newest.
      assert.deepEqual(
        rows.filter((r) => !r.chosen).map((r) => r.path),
        [newest],
        'every copy but the newest is chosen',
      );
      assert.deepEqual(rows.filter((r) => r.newest).map((r) => r.path), [newest]);
      const chosenBytes = (set.paths.length - 1) * statSync(newest).size;
      assert.equal(
        await figureText(app, '.dup-footer .num'),
        `${shownSize(chosenBytes)} seçili (${set.paths.length - 1} dosya)`,
      );
    }
  });

  test('screenshots of the screen and the draft dialog in both themes', async () => {
    const [first] = await groupRows(app);
    const sets = await jdupesSets(root);
    for (const theme of ['dark', 'light']) {
      await app.setTheme(theme);
      await app.nav('Yinelenenler');
      await openGroup(app, first.hash, sets.get(first.hash).paths);
      // The wide window shows the figure cards; the narrow one hides them and the footer's hint.
      for (const [width, height] of [
        [1600, 1000],
        [1100, 760],
      ]) {
        await app.setWindowRect({ width, height });
        await app.waitForScript(
          (w, h) => window.innerWidth === w && window.innerHeight === h,
          { what: `a window of ${width}x${height}` },
          width,
          height,
        );
        await app.settle();
        await app.screenshot(`duplicates-${theme}-${width}x${height}`);
        await app.click('.dup-footer .btn-danger-solid');
        await app.waitForElement('.draft-dialog');
        await app.settle();
        await app.screenshot(`duplicates-dialog-${theme}-${width}x${height}`);
        if (width === 1600) {
          await app.clickByText('.draft-buttons button', 'İptal');
        } else {
          // The keyboard stays in the dialog, Escape closes it, and focus goes back to "Kaldır".
          const inDialog = () => app.exec(() => !!document.activeElement?.closest('.draft-dialog'));
          assert.equal(await inDialog(), true, 'focus moved into the dialog');
          for (let i = 0; i < 4; i++) {
            await app.press('\uE004');
            assert.equal(await inDialog(), true, 'Tab stays inside the dialog');
          }
          await app.press('\uE00C');
        }
        await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });
        if (width !== 1600) {
          assert.equal(await app.exec(() => document.activeElement?.matches('.dup-footer .btn-danger-solid')), true);
        }
      }
    }
    await app.setWindowRect({ width: 1600, height: 1000 });
  });

  /** Opens "Kaldır" on the group of `hash`; answers the dialog's paths after checking its summary. */
  async function openRemoval(hash, summary) {
    const set = (await jdupesSets(root)).get(hash);
    const rows = await openGroup(app, hash, set.paths);
    await app.click('.dup-footer .btn-danger-solid');
    await app.waitForElement('.draft-dialog');
    assert.equal(await app.text('[data-testid="draft-summary"]'), summary);
    const targets = await app.textContents('.draft-dialog .draft-row:not(.draft-row-head) .draft-target');
    assert.deepEqual(targets, rows.filter((r) => r.chosen).map((r) => r.path), 'the chosen files in order');
    return targets;
  }

  const confirm = () => app.clickByText('.draft-buttons button', 'Onayla ve uygula');

  /** Each path is in the Trash with its original path recorded and its bytes intact. */
  function expectInTrash(paths, before) {
    const trash = trashed(home);
    for (const p of paths) {
      assert.ok(trash.has(p), `${p} has a .trashinfo naming it`);
      assert.equal(sha256(readFileSync(trash.get(p))), before.get(relative(root, p)).sha, p);
      assert.ok(!existsSync(p), `${p} left its folder`);
    }
  }

  /** Every file of `before` but `gone` is where it was, unchanged. */
  function expectUntouched(before, gone) {
    const now = snapshot(root);
    const expected = new Map([...before].filter(([rel]) => !gone.includes(path(rel))));
    assert.deepEqual(now, expected);
  }

  test('"Kaldır" sends the chosen copies to the Trash after the dialog and the group leaves the list', async () => {
    const iconHash = sha256(icon);
    const before = snapshot(root);
    const targets = await openRemoval(iconHash, `2 dosya masaüstü Çöp Kutusu'na · ${shownSize(2 * icon.length)}`);
    assert.deepEqual(targets.sort(), [path('ikonlar/a kopya.png'), path('ikonlar/b kopya.png')]);
    await confirm();
    await app.waitForElement('.dup-page .banner-ok', { text: `2 işlem uygulandı · ${shownSize(2 * icon.length)} Çöp Kutusu'na` });
    await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });

    expectInTrash(targets, before);
    expectUntouched(before, targets);
    assert.ok(existsSync(path('ikonlar/c.png')), 'the newest copy stays');
    const sets = await expectGroupsOfJdupes();
    assert.ok(!sets.has(iconHash) && !(await groupRows(app)).some((r) => r.hash === iconHash));
    // The group went with its ids rebuilt, so another group is active, its copies chosen anew.
    await waitFor(async () => (await groupRows(app)).some((r) => r.active), { what: 'an active group' });
    const active = (await groupRows(app)).find((r) => r.active);
    const rows = await openGroup(app, active.hash, sets.get(active.hash).paths);
    const chosen = rows.filter((r) => r.chosen);
    assert.equal(
      await figureText(app, '.dup-footer .num'),
      `${shownSize(chosen.length * statSync(chosen[0].path).size)} seçili (${chosen.length} dosya)`,
    );
  });

  test('a copy moved away before confirming fails alone, touches nothing else, and the retry finishes', async () => {
    const photoHash = sha256(photo);
    const before = snapshot(root);
    const targets = await openRemoval(photoHash, `2 dosya masaüstü Çöp Kutusu'na · ${shownSize(2 * photo.length)}`);
    const [missing, other] = targets;
    const away = join(home.root, 'kenarda.jpg');
    renameSync(missing, away);

    await confirm();
    const banner = await app.waitForElement('.dup-page .banner-err', { text: `diskte bulunamadı: ${missing}` });
    assert.match(await app.text(banner), new RegExp(`Kalan 1 dosya: ${missing.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    // The dialog stays, holding only what is left.
    assert.equal(
      await app.text('[data-testid="draft-summary"]'),
      `1 dosya masaüstü Çöp Kutusu'na · ${shownSize(photo.length)}`,
    );
    assert.deepEqual(await app.textContents('.draft-dialog .draft-row:not(.draft-row-head) .draft-target'), [missing]);
    expectInTrash([other], before);
    assert.ok(!trashed(home).has(missing));
    assert.equal(sha256(readFileSync(away)), before.get(relative(root, missing)).sha, 'the moved copy is as it was');
    expectUntouched(before, [missing, other]);

    renameSync(away, missing);
    await app.waitForElement('.draft-buttons button:not([disabled])', { text: 'Onayla ve uygula' });
    await confirm();
    await app.waitForElement('.dup-page .banner-ok', { text: `1 işlem uygulandı · ${shownSize(photo.length)} Çöp Kutusu'na` });
    await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });
    assert.equal((await app.findAll('.dup-page .banner-err')).length, 0);
    expectInTrash(targets, before);
    expectUntouched(before, targets);

    const sets = await expectGroupsOfJdupes();
    assert.deepEqual([...sets.keys()].sort(), [sha256(report), sha256(song)].sort());
    // No group left offers a trashed file.
    const gone = [...trashed(home).keys()];
    assert.equal(gone.length, 4);
    for (const [hash, set] of sets) {
      const rows = await openGroup(app, hash, set.paths);
      assert.ok(!rows.some((r) => gone.includes(r.path)), hash);
    }
  });

  test('ticking every copy of a group is refused and nothing goes to the Trash', async () => {
    const songHash = sha256(song);
    const set = (await jdupesSets(root)).get(songHash);
    const before = snapshot(root);
    const trashedBefore = trashed(home).size;
    const rows = await openGroup(app, songHash, set.paths);
    for (const r of rows.filter((row) => !row.chosen)) {
      await app.click(await app.find(`.dup-files input[type=checkbox][aria-label="Kaldır ${r.path}"]`));
    }
    await waitFor(async () => (await fileRows(app)).every((r) => r.chosen), { what: 'every copy ticked' });
    await app.click('.dup-footer .btn-danger-solid');
    await app.waitForElement('.dup-page .banner-err', { text: 'Her gruptan en az bir kopya kalmalı.' });
    assert.equal((await app.findAll('.draft-dialog')).length, 0, 'no dialog opens');
    assert.equal(trashed(home).size, trashedBefore);
    expectUntouched(before, []);
  });

  test('a folder removed from its home card is no longer offered, and no engine text shows', async () => {
    await app.nav('Tarama');
    await app.click(await app.waitForElement('.vol-card-remove'));
    await app.waitForElement('.home-empty');
    assert.deepEqual(await app.invoke('volumes_list'), []);

    await app.nav('Yinelenenler');
    await app.waitForElement('.dup-controls .dup-chip', { text: 'Klasör yok — Öğeler’den ekle' });
    assert.equal((await app.findAll('.dup-page select')).length, 0, 'no folder to choose');
    await app.waitForElement('.dup-controls .btn-primary[disabled]', { text: 'Hash başlat' });
    assert.equal((await groupRows(app)).length, 0, 'no group of the removed folder');
    assert.equal((await app.findAll('.dup-page .banner-err')).length, 0, 'the refusal went with the selection');
    const shown = await app.exec(() => document.querySelector('.dup-page').textContent);
    assert.ok(!/not found|volume \d/.test(shown), shown);
    await app.settle();
    await app.screenshot('duplicates-after-folder-removed');
  });
});
