// Long paths in the real window: a folder deep under long folder names, shown on the home cards, in
// the sidebar, the items view's crumb and chip, the duplicates table, and in the draft dialog for a
// trash draft of the duplicates screen and a move draft proposed in the chat. Wherever a path is too
// long for its box, its last component stays whole and in view, the cut part shows an ellipsis, and
// the icon beside it keeps its size; the dialog puts each name whole under the folders above it. Screenshots of both dialogs in both themes. The tests run in
// order on one app and one home.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, SELECT_ALL, freshHome, startDisplay, waitFor } from './harness.mjs';
import { startModelServer } from './model_server.mjs';

const LONG_DIRS = ['Belgelerim ve eski yedeklerin tamamı', 'Arşivlenmiş çalışma klasörü 2019-2024', 'Paylaşılan proje'];
const DEEP = 'Fotoğraflar ve videolar/Tatil albümü yaz 2023 kopyası/Seçilmiş kareler ve kısa klipler';
const photo = 'deniz kenarı gün batımı.jpg';
const photoBytes = new Uint8Array(64 * 1024).map((_, i) => (i * 31) % 251);

/**
 * How the page shows the paths (`.path-text`) inside `scope`, the visible ones: the name (the text
 * after the folder part), whether all of the name is inside the path's box and inside every box that
 * clips it ("whole"), whether some of the path is cut off ("cut"), and whether the box draws an
 * ellipsis where it cuts.
 */
const shown = (app, scope) =>
  app.exec((sel) => {
    const out = [];
    for (const el of document.querySelectorAll(`${sel} .path-text, ${sel}.path-text`)) {
      if (el.getClientRects().length === 0) continue;
      const bdi = el.querySelector('bdi');
      const nameNode = bdi.lastChild.nodeType === Node.TEXT_NODE ? bdi.lastChild : null;
      const rectOf = (node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return range.getBoundingClientRect();
      };
      const box = el.getBoundingClientRect();
      const inside = (t, b) => t.left >= b.left - 0.5 && t.right <= b.right + 0.5;
      const name = nameNode ? rectOf(nameNode) : null;
      let whole = name !== null && inside(name, box);
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        if (name && getComputedStyle(a).overflowX !== 'visible' && !inside(name, a.getBoundingClientRect())) whole = false;
      }
      const style = getComputedStyle(el);
      out.push({
        name: nameNode?.textContent ?? '',
        whole,
        cut: !inside(rectOf(bdi), box),
        ellipsis: style.textOverflow === 'ellipsis' && style.overflowX === 'hidden',
      });
    }
    return out;
  }, scope);

/** Width and height of the visible elements matching `css`. */
const sizes = (app, css) =>
  app.exec(
    (sel) =>
      Array.from(document.querySelectorAll(sel))
        .filter((e) => e.getClientRects().length > 0)
        .map((e) => {
          const r = e.getBoundingClientRect();
          return [Math.round(r.width), Math.round(r.height)];
        }),
    css,
  );

/**
 * Every path shown in `scope` keeps its name whole and in view; every cut path shows an ellipsis; at
 * least `cutAtLeast` of them are cut (the fixture's paths are long enough for it). Answers the names.
 */
async function expectNamesWhole(app, scope, cutAtLeast = 1) {
  const paths = await shown(app, scope);
  assert.ok(paths.length > 0, `${scope}: paths shown`);
  for (const p of paths) assert.equal(p.whole, true, `${scope}: the name "${p.name}" is shown whole`);
  for (const p of paths.filter((p) => p.cut)) assert.equal(p.ellipsis, true, `${scope}: "${p.name}" cut with an ellipsis`);
  assert.ok(paths.filter((p) => p.cut).length >= cutAtLeast, `${scope}: the long paths are cut (${JSON.stringify(paths)})`);
  return paths.map((p) => p.name);
}

describe('long paths in the window', () => {
  let display;
  let home;
  let root;
  let model;
  let app;
  let volumeId;
  const moves = [];

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    const tree = { İndirilenler: { 'kurulum.iso': 'iso' }, Videolar: { 'klip.mp4': 'mp4' }, Arşiv: {} };
    let node = tree;
    for (const part of DEEP.split('/')) node = node[part] = {};
    node[photo] = photoBytes;
    tree['Yedek kopyalar ve eşitlenmiş eski telefon klasörü'] = { [photo]: photoBytes };
    tree[photo] = photoBytes;
    let nested = tree;
    for (const dir of [...LONG_DIRS].reverse()) nested = { [dir]: nested };
    root = join(home.tree('ev', nested), ...LONG_DIRS);
    for (const name of ['İndirilenler', 'Videolar']) moves.push({ kind: 'move', from: join(root, name), to: join(root, 'Arşiv', name) });

    model = await startModelServer((toolResults) => {
      if (toolResults === 0) return { text: 'Taslak hazır.', calls: [{ name: 'propose_draft', arguments: { actions: moves } }] };
      return { text: 'İki klasörü Arşiv’e taşımayı önerdim; taslağı inceleyip onaylayabilirsin.' };
    });
    app = await AppSession.launch({ display, home });
    ({ id: volumeId } = await app.invoke('volume_add', { path: root }));
    assert.equal((await app.scan(volumeId)).payload.cancelled, false);
    await app.refresh();
  });
  after(async () => {
    await app?.close();
    await model?.close();
    home?.remove();
    await display?.stop();
  });

  test('home cards, the ring and the sidebar keep the folder’s name and their icons', async () => {
    await app.waitForElement('.vol-card');
    await app.settle();
    const last = LONG_DIRS.at(-1);
    for (const scope of ['.side-volume', '.vol-card-label', '.vol-card-path', '.ring-volume']) {
      assert.deepEqual(await expectNamesWhole(app, scope), [last], scope);
    }
    assert.deepEqual(await sizes(app, '.side-volume > svg'), [[16, 16]]);
    assert.deepEqual(await sizes(app, '.vol-card-icon > svg'), [[18, 18]]);
    await app.screenshot('paths-home-dark-1600x1000');
  });

  test('the items view’s crumb and chip keep the folder’s name and their icons', async () => {
    await app.click('.side-volume');
    await app.waitForElement('.crumbs .crumb-name');
    await app.waitForElement('.folder-row');
    await app.settle();
    const last = LONG_DIRS.at(-1);
    assert.deepEqual(await expectNamesWhole(app, '.crumbs', 0), [last]);
    assert.deepEqual(await expectNamesWhole(app, '.vol-chip'), [last]);
    assert.deepEqual(await sizes(app, '.crumb > svg'), [[14, 14]]);
    assert.deepEqual(await sizes(app, '.vol-chip > svg'), [[14, 14]]);
    assert.equal(await app.attribute('.vol-chip .path-text', 'title'), root);
    // Read and named as one text, as written.
    assert.equal((await app.text('.vol-chip')).trim(), root);
    await app.screenshot('paths-items-dark-1600x1000');
  });

  test('the duplicates table and the trash draft show every copy’s name', async () => {
    await app.nav('Yinelenenler');
    await app.waitForScript((id) => document.querySelector('.dup-page select')?.value === String(id), {}, volumeId);
    await app.click(await app.waitForElement('.dup-controls .btn-primary:not([disabled])', { text: 'Hash başlat' }));
    await app.waitForElement('.dup-page .banner-ok', { text: 'Hash tamamlandı' });
    await app.waitForElement('.dup-files .dup-file:not(.dup-file-head)');
    assert.deepEqual(await expectNamesWhole(app, '.dup-files'), [photo, photo, photo]);
    for (const theme of ['dark', 'light']) {
      await app.setTheme(theme);
      await app.nav('Yinelenenler');
      await app.click('.dup-footer .btn-danger-solid');
      await app.waitForElement('.draft-dialog');
      await app.settle();
      // Each row: the folders above the name on a line of their own, cut at their start, the name whole under them.
      const folders = await expectNamesWhole(app, '.draft-dialog', 2);
      assert.equal(folders.length, 2);
      for (const f of folders) assert.ok(f.endsWith('/') && f.length > 1, `the folder's own name shows: ${f}`);
      assert.deepEqual(await app.texts('.draft-dialog .draft-path-name'), [photo, photo]);
      assert.deepEqual(
        await app.exec(() => Array.from(document.querySelectorAll('.draft-dialog .draft-target'), (e) => e.textContent)),
        await app.exec(() => Array.from(document.querySelectorAll('.draft-dialog .draft-target'), (e) => e.title)),
        'the whole path on hover',
      );
      await app.screenshot(`paths-trash-dialog-${theme}-1600x1000`);
      await app.clickByText('.draft-buttons button', 'İptal');
      await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });
    }
    await app.setTheme('dark');
  });

  test('a move draft from the chat shows both names of each move, also in a narrow window', async () => {
    await app.nav('Ayarlar');
    await app.type(await app.waitForElement('#settings-base-url'), SELECT_ALL + model.baseUrl);
    await app.clickByText('.settings-actions button', 'Bağlantıyı test et');
    await app.waitForElement('.settings-msg.is-ok', { text: 'Bağlandı' });
    await app.clickByText('.settings-actions button', 'Kaydet');
    await app.waitForElement('.settings-msg.is-ok', { text: 'Kaydedildi' });
    await app.nav('Tarama');
    await app.click('button[aria-controls="varnholme-chat-panel"]');
    await app.type(await app.waitForElement('#varnholme-chat-panel textarea.chat-input'), 'İndirilenler ve Videolar Arşiv’e taşınsın');
    await app.clickByText('#varnholme-chat-panel .chat-send', 'Gönder');
    await app.waitForElement('#varnholme-chat-panel .chat-bubble.is-assistant button', { text: 'Taslağı incele' });

    for (const [theme, width, height] of [
      ['dark', 1600, 1000],
      ['light', 1600, 1000],
      ['dark', 1100, 760],
    ]) {
      await app.setTheme(theme);
      await app.setWindowRect({ width, height });
      await app.waitForScript((w) => window.innerWidth === w, { what: `a window ${width} wide` }, width);
      await app.clickByText('#varnholme-chat-panel .chat-bubble.is-assistant button', 'Taslağı incele');
      await app.waitForElement('.draft-dialog');
      await app.settle();
      // The folder above each name keeps its own name in view, the destination's included.
      assert.deepEqual(
        await expectNamesWhole(app, '.draft-dialog', 2),
        [`${LONG_DIRS.at(-1)}/`, 'Arşiv/', `${LONG_DIRS.at(-1)}/`, 'Arşiv/'],
        `${theme} ${width}x${height}`,
      );
      assert.deepEqual(await app.texts('.draft-dialog .draft-path-name'), ['İndirilenler', 'İndirilenler', 'Videolar', 'Videolar']);
      const titles = moves.map((m) => `${m.from} → ${m.to}`);
      assert.deepEqual(await app.exec(() => Array.from(document.querySelectorAll('.draft-dialog .draft-target'), (e) => e.title)), titles);
      assert.deepEqual(await app.textContents('.draft-dialog .draft-target'), titles);
      assert.deepEqual(await sizes(app, '.draft-dialog .draft-kind > svg'), [[12, 12], [12, 12]]);
      await app.screenshot(`paths-move-dialog-${theme}-${width}x${height}`);
      await app.clickByText('.draft-buttons button', 'İptal');
      await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });
    }
    for (const m of moves) assert.ok(existsSync(m.from), 'nothing moves while only looked at');
  });
});
