// What small parts of the screens say, in the real window: a folder of names whose data is counted
// elsewhere (hard links) says why its map is blank; a finished scan's counts go once a removal changes
// the index; a long root path keeps its end in view in the crumb, the sidebar, the chip and the ring,
// cut where a folder begins right after the "…"; the duplicates screen's drop-down tells apart two folders under one
// long parent; the scan sphere groups its count; an English error of the assistant's connection reads
// in Turkish on the settings screen. The tests run in order on one app and one home.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { linkSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { AppSession, SELECT_ALL, freshHome, startDisplay, waitFor } from './harness.mjs';

const LONG_PARENT = 'Belgelerim ve eski yedeklerin tamamı/Arşivlenmiş çalışma klasörü 2019-2024';
const ELSEWHERE = 'Bu klasördeki dosyaların verisi başka adlarıyla sayıldı (sabit bağlantı); burada ek yer kaplamıyor.';

/**
 * How each visible `.path-text` inside `scope` shows its path: its whole text, the text drawn over it
 * when it is cut (null when not), and whether that drawn text fits in the box.
 */
const pathsShown = (app, scope) =>
  app.exec((sel) => {
    const out = [];
    for (const el of document.querySelectorAll(`${sel} .path-text`)) {
      if (el.getClientRects().length === 0) continue;
      const cut = el.classList.contains('is-cut');
      const shown = cut ? `${el.dataset.cutFolder ?? ''}${el.dataset.cutName ?? ''}` : null;
      let fits = el.scrollWidth <= el.clientWidth + 0.5;
      if (cut) {
        const probe = document.createElement('span');
        probe.style.cssText = 'position:absolute;visibility:hidden;white-space:pre;direction:ltr';
        probe.textContent = shown;
        el.appendChild(probe);
        fits = probe.getBoundingClientRect().width <= el.clientWidth + 0.5;
        probe.remove();
      }
      out.push({ text: el.querySelector('bdi').textContent, shown, fits });
    }
    return out;
  }, scope);

/** Presses "Yeniden tara" on the home's one card, once the card is drawn. */
function rescanFromCard(app) {
  return waitFor(() => app.clickByText('.vol-card .btn', 'Yeniden tara').then(() => true), { what: 'Yeniden tara on the card' });
}

/** No folder is registered: each test starts from an empty list. */
async function clearVolumes(app) {
  for (const v of await app.invoke('volumes_list')) await app.invoke('volume_remove', { id: v.id });
}

/** Loads the page again, so it lists the folders added through the bridge. */
async function reload(app) {
  await app.refresh();
  await app.waitForElement('.side-nav .side-item[title="Tarama"]');
}

describe('what the screens say is true', () => {
  let display;
  let home;
  let app;

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    app = await AppSession.launch({ display, home });
    await app.setWindowRect({ x: 0, y: 0, width: 1600, height: 1000 });
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await display?.stop();
  });

  test('a folder of names counted elsewhere says why its map is blank', async () => {
    await clearVolumes(app);
    const root = join(home.root, 'yedekler');
    const first = join(root, 'gun-1');
    const second = join(root, 'gun-2');
    mkdirSync(first, { recursive: true });
    mkdirSync(second, { recursive: true });
    for (let i = 0; i < 13; i++) {
      writeFileSync(join(first, `foto-${i}.jpg`), new Uint8Array(20_000 + i));
      linkSync(join(first, `foto-${i}.jpg`), join(second, `foto-${i}.jpg`));
    }
    const volume = await app.invoke('volume_add', { path: root });
    await app.scan(volume.id);
    await reload(app);
    await app.click(await app.waitForElement('.side-volume:not([disabled])'));
    // Which of the two days carries the data is the walk's choice: the one that reads 0 B is opened.
    await app.waitForElement('.folder-row', { text: 'gun-2' });
    const { rows } = await app.invoke('query_children', { volumeId: volume.id });
    const empty = rows.find((r) => r.size === 0);
    assert.ok(empty, JSON.stringify(rows));
    await app.click(await app.waitForElement('.folder-row', { text: empty.name }));
    await app.waitForElement('.tm-elsewhere');
    await app.settle();
    assert.equal(await app.text('.browse-list-head .muted'), '13 öğe · 0 B');
    assert.equal(await app.text('.tm-elsewhere'), ELSEWHERE);
    assert.equal((await app.findAll('.treemap .tm-tile')).length, 0);
    await app.screenshot('hard-links-only-map-note-dark-1600x1000');
    await app.invoke('volume_remove', { id: volume.id });
  });

  test("a finished scan's counts go once a removal changes the index", async () => {
    await clearVolumes(app);
    const copy = new Uint8Array(5000).map((_, i) => (i * 7) % 251);
    const root = home.tree('temizlik', { 'kopya 1.bin': copy, 'kopya 2.bin': copy, 'kalan.txt': 'y'.repeat(3000) });
    const volume = await app.invoke('volume_add', { path: root });
    await reload(app);
    await app.nav('Tarama');
    await rescanFromCard(app);
    await app.waitForElement('.browse-status .banner-ok', { text: 'tamam · 3 dosya' });
    // The copy goes to the Trash from the duplicates screen, as a user removes it.
    await app.nav('Yinelenenler');
    await app.waitForScript((id) => document.querySelector('.dup-page select')?.value === String(id), {}, volume.id);
    await app.click(await app.waitForElement('.dup-controls .btn-primary:not([disabled])', { text: 'Hash başlat' }));
    await app.waitForElement('.dup-groups button.dup-group');
    await app.click(await app.waitForElement('.dup-footer .btn-danger-solid:not([disabled])'));
    await app.clickByText('.draft-buttons button', 'Onayla ve uygula');
    await app.waitForElement('.dup-page .banner-ok', { text: '1 işlem uygulandı' });
    await app.nav('Öğeler');
    await waitFor(async () => (await app.findAll('.folder-row')).length === 2, { what: 'the removed copy to leave the list' });
    await app.settle();
    assert.deepEqual(await app.exec(() => Array.from(document.querySelectorAll('.browse-status .banner'), (b) => b.textContent)), []);
    assert.equal(await app.text('.browse-list-head .muted'), '2 öğe · 7,81 KB');
    await app.screenshot('after-removal-no-stale-summary-dark-1600x1000');
    await app.invoke('volume_remove', { id: volume.id });
  });

  test('a long root path keeps its end in view right after the ellipsis, in the crumb, the sidebar and the ring', async () => {
    await clearVolumes(app);
    const root = join(home.root, LONG_PARENT, 'Fotoğraflar 2023');
    mkdirSync(join(root, 'Tatil'), { recursive: true });
    writeFileSync(join(root, 'Tatil', 'deniz.jpg'), new Uint8Array(30_000));
    const volume = await app.invoke('volume_add', { path: root });
    await app.scan(volume.id);
    await reload(app);
    await app.nav('Tarama');
    await app.waitForElement('.ring-volume .path-text');
    await app.settle();
    await app.click(await app.waitForElement('.side-volume:not([disabled])'));
    await app.waitForElement('.folder-row', { text: 'Tatil' });
    await app.settle();
    const name = 'Fotoğraflar 2023';
    const expectCut = (boxes, where) => {
      assert.ok(boxes.length > 0, where);
      for (const b of boxes) {
        // Cut where a folder begins, right after the "…", and the name whole.
        assert.ok(b.shown && b.shown.startsWith('…/') && b.shown.endsWith(`/${name}`), `${where}: ${JSON.stringify(b)}`);
        assert.ok(b.fits, `${where}: ${JSON.stringify(b)}`);
        assert.equal(b.text, root);
      }
    };
    for (const scope of ['.crumbs', '.side-volumes', '.browse-toolbar']) expectCut(await pathsShown(app, scope), scope);
    await app.screenshot('long-root-path-items-dark-1600x1000');
    await app.nav('Tarama');
    await app.settle();
    expectCut(await pathsShown(app, '.ring-volume'), '.ring-volume');
    await app.screenshot('long-root-path-home-dark-1600x1000');
    await app.invoke('volume_remove', { id: volume.id });
  });

  test("the duplicates screen's drop-down tells apart two folders under one long parent", async () => {
    await clearVolumes(app);
    const ids = [];
    for (const name of ['Tatil 2023', 'Tatil 2024']) {
      const root = join(home.root, LONG_PARENT, 'Fotoğraflar', name);
      mkdirSync(root, { recursive: true });
      writeFileSync(join(root, 'a.jpg'), new Uint8Array(1000));
      ids.push((await app.invoke('volume_add', { path: root })).id);
    }
    await reload(app);
    await app.nav('Yinelenenler');
    await app.waitForElement('.dup-page select');
    await app.settle();
    const shown = await app.exec(() => {
      const select = document.querySelector('.dup-page select');
      return Array.from(select.options, (o) => o.textContent);
    });
    assert.equal(shown.length, 2);
    assert.notEqual(shown[0], shown[1]);
    assert.ok(shown[0].startsWith('…') && shown[0].endsWith('Tatil 2023 (indeks yok)'), shown[0]);
    assert.ok(shown[1].startsWith('…') && shown[1].endsWith('Tatil 2024 (indeks yok)'), shown[1]);
    await app.screenshot('duplicates-folder-choice-dark-1600x1000');
    for (const id of ids) await app.invoke('volume_remove', { id });
  });

  test('the scan sphere writes its count as the row above does', async () => {
    await clearVolumes(app);
    const root = join(home.root, 'kalabalik');
    for (let d = 0; d < 40; d++) {
      mkdirSync(join(root, `k${d}`), { recursive: true });
      for (let f = 0; f < 1000; f++) writeFileSync(join(root, `k${d}`, `${f}.txt`), 'x');
    }
    let volume = null;
    let job = null;
    // A loaded machine may walk the whole tree before the pause: tried again as a new folder.
    for (let attempt = 0; !job && attempt < 5; attempt++) {
      if (volume) await app.invoke('volume_remove', { id: volume.id });
      volume = await app.invoke('volume_add', { path: root });
      await reload(app);
      await app.nav('Tarama');
      // Paused from inside the page once the walk has stored more than a thousand entries.
      await app.execAsync(async () => {
        const bridge = window.__VARNHOLME__;
        window.__e2ePaused = null;
        const stop = await bridge.listen('job_progress', (p) => {
          const m = /^(\d+) öğe$/.exec(p.message ?? '');
          if (window.__e2ePaused || !m || Number(m[1]) < 1000) return;
          window.__e2ePaused = p.job_id;
          bridge.invoke('scan_pause', { jobId: p.job_id });
          stop();
        });
      });
      await rescanFromCard(app);
      const paused = await waitFor(() => app.exec(() => window.__e2ePaused), { what: 'the scan to pause' });
      const state = await waitFor(
        async () => {
          const st = (await app.invoke('scan_status', { jobId: paused })).state;
          return st !== 'running' && st;
        },
        { what: 'the scan to pause or end' },
      );
      if (state === 'paused') job = paused;
    }
    assert.ok(job, 'a scan was paused mid-walk');
    const label = await waitFor(
      async () => {
        const t = await app.exec(() => document.querySelector('.scan-anim-label')?.textContent ?? '');
        return /öğe/.test(t) ? t : null;
      },
      { what: 'the sphere to show a count' },
    );
    const row = await app.exec(() => document.querySelector('.scan-progress .scan-text')?.textContent.trim() ?? '');
    assert.match(label, /^\d{1,3}(\.\d{3})+ öğe$/);
    assert.ok(row.startsWith(label), `${row} / ${label}`);
    await app.screenshot('scan-sphere-grouped-count-dark-1600x1000');
    await app.invoke('scan_cancel', { jobId: job });
    await waitFor(async () => !['running', 'paused'].includes((await app.invoke('scan_status', { jobId: job })).state), {
      what: 'the scan to end',
    });
    await app.invoke('volume_remove', { id: volume.id });
  });

  test("the settings screen shows a connection's English error in Turkish", async () => {
    // A loopback server that answers, but not in HTTP.
    const server = createServer((socket) => socket.end('merhaba\r\n'));
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    try {
      const url = `http://127.0.0.1:${server.address().port}/v1`;
      await app.nav('Ayarlar');
      await app.click((await app.findAll('[aria-label="AI sağlayıcı"] button'))[2]);
      const field = await app.waitForElement('#settings-base-url');
      await app.type(field, SELECT_ALL + url);
      await app.clickByText('button', 'Bağlantıyı test et');
      const shown = await app.text(await app.waitForElement('.settings-msg.is-err'));
      assert.equal(shown, 'LLM bağlantı hatası: sunucu HTTP ile yanıt vermedi');
      await app.exec(() => document.querySelector('.settings-msg.is-err').scrollIntoView({ block: 'center' }));
      await app.settle();
      await app.screenshot('settings-connection-error-turkish-dark-1600x1000');
    } finally {
      server.close();
    }
  });
});
