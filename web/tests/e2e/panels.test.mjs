// The panels over the page where WebKit's older renderer draws no backdrop blur (this machine: no
// render node opens, so the app picks that renderer): the bell's panel, the draft dialog and the
// floating chat are opaque there, so the page beneath cannot be read through them; whole-window
// screenshots of each in both themes. With the DMA-BUF renderer asked for, the page is not marked
// and the panels keep their glass.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { AppSession, freshHome, startDisplay, waitFor } from './harness.mjs';

const copy = new Uint8Array(96 * 1024).map((_, i) => (i * 7) % 253);

/** Many rows with readable names under the panels. */
function tree() {
  const entries = { 'yedek.bin': copy, 'kopya.bin': copy };
  for (let i = 0; i < 30; i++) entries[`Okunabilir klasör adı ${String(i).padStart(2, '0')}`] = { 'not.txt': 'x'.repeat(1000 * (i + 1)) };
  return entries;
}

const notifications = [
  { id: 'n1', kind: 'info', title: 'Tarama bitti', body: 'Ev klasörü tarandı: 30 klasör.', createdAt: Date.now() - 60_000, read: false },
  { id: 'n2', kind: 'info', title: 'Yinelenenler', body: 'İki kopya bulundu.', createdAt: Date.now() - 3_600_000, read: true },
];

/** The alpha of the element's own background colour. */
const backgroundAlpha = (app, css) =>
  app.exec((sel) => {
    const color = getComputedStyle(document.querySelector(sel)).backgroundColor;
    const parts = color.match(/[\d.]+/g).map(Number);
    return parts.length === 4 ? parts[3] : 1;
  }, css);

async function openItems(app) {
  await app.click('.side-volume');
  await app.waitForElement('.folder-row');
}

describe('panels over the page without backdrop blur', () => {
  let display;
  let home;
  let root;
  let app;
  let volumeId;

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    root = home.tree('paneller', tree());
    app = await AppSession.launch({ display, home });
    ({ id: volumeId } = await app.invoke('volume_add', { path: root }));
    assert.equal((await app.scan(volumeId)).payload.cancelled, false);
    await app.exec((list) => localStorage.setItem('varnholme.ui.notifications', JSON.stringify(list)), notifications);
    await app.refresh();
    await app.waitForElement('.side-volume');
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await display?.stop();
  });

  test('the shell marks the page, and the bell, the floating chat and the dialog are opaque in both themes', async () => {
    assert.equal(await app.exec(() => document.documentElement.getAttribute('data-blur')), 'off');
    for (const theme of ['dark', 'light']) {
      await app.setTheme(theme);
      await openItems(app);

      await app.click('button[aria-label="Bildirimler"]');
      await app.waitForElement('.bell-panel .bell-item');
      await app.settle();
      assert.equal(await backgroundAlpha(app, '.bell-panel'), 1, `${theme}: the bell's panel`);
      await app.screenshot(`panels-bell-${theme}-1600x1000`);
      await app.click('.bell-panel .bell-head button[aria-label="Kapat"]');

      await app.click('button[aria-controls="varnholme-chat-panel"]');
      await app.waitForElement('.chat-drawer.is-floating');
      await app.settle();
      assert.equal(await backgroundAlpha(app, '.chat-drawer.is-floating'), 1, `${theme}: the floating chat`);
      await app.screenshot(`panels-chat-${theme}-1600x1000`);
      await app.click('button[aria-controls="varnholme-chat-panel"]');
      await waitFor(async () => (await app.findAll('.chat-drawer.is-floating')).length === 0, { what: 'the chat to close' });

      await app.nav('Yinelenenler');
      if (theme === 'dark') {
        await app.click(await app.waitForElement('.dup-controls .btn-primary:not([disabled])', { text: 'Hash başlat' }));
        await app.waitForElement('.dup-page .banner-ok', { text: 'Hash tamamlandı' });
      }
      await app.waitForElement('.dup-files .dup-file:not(.dup-file-head)');
      await app.click('.dup-footer .btn-danger-solid');
      await app.waitForElement('.draft-dialog');
      await app.settle();
      assert.equal(await backgroundAlpha(app, '.draft-dialog'), 1, `${theme}: the draft dialog`);
      await app.screenshot(`panels-dialog-${theme}-1600x1000`);
      await app.clickByText('.draft-buttons button', 'İptal');
      await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });
    }
    await app.setTheme('dark');
  });

  test('with the DMA-BUF renderer asked for, the page is not marked and the panels keep their glass', async () => {
    await app.close();
    app = await AppSession.launch({ display, home, env: { WEBKIT_DISABLE_DMABUF_RENDERER: '0' } });
    await app.waitForElement('button[aria-label="Bildirimler"]');
    assert.equal(await app.exec(() => document.documentElement.getAttribute('data-blur')), null);
    await app.click('button[aria-label="Bildirimler"]');
    await app.waitForElement('.bell-panel');
    const alpha = await backgroundAlpha(app, '.bell-panel');
    assert.ok(alpha < 1, `the glass stays translucent (${alpha})`);
  });
});
