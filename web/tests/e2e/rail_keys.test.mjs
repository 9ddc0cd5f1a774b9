// A narrow window's icon rail and the draft dialog's keyboard, with input as a user gives it: pointer
// and keys through XTEST (xdotool) on the app's display under metacity. An X keyboard sends Shift+Tab
// as the key ISO_Left_Tab, which WebDriver's own keys never do.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { AppSession, freshHome, screenCapture, sleep, startDisplay, startWindowManager, waitFor, xtool } from './harness.mjs';
import { appWindow, dragFrom, pageOrigin } from './xwindow.mjs';

const SCREEN = { width: 1600, height: 1000 };

describe('a narrow window and the draft dialog, with X pointer and key events under metacity', () => {
  let display;
  let manager;
  let home;
  let app;
  let id;

  before(async () => {
    display = await startDisplay(SCREEN);
    manager = await startWindowManager(display);
    home = freshHome();
    const copy = 'aynı içerik '.repeat(400);
    home.tree('kopyalar', { 'bir.txt': copy, alt: { 'iki.txt': copy } });
    app = await AppSession.launch({ display, home });
    await xtool(display, 'xsetroot', '-solid', '#5b6573');
    await app.waitForElement('.side-drag');
    id = await appWindow(display);
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await manager?.stop();
    await display?.stop();
  });

  const setWidth = async (width, height) => {
    await app.setWindowRect({ width, height });
    await app.waitForScript((w) => window.innerWidth === w, { what: `a window ${width} px wide` }, width);
    await app.settle();
  };

  test('below 1,180 px the rail keeps a top strip across its width, and dragging it moves the window', async () => {
    await setWidth(1000, 700);
    const { side, strip } = await app.exec(() => {
      const box = (css) => {
        const r = document.querySelector(css).getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      };
      return { side: box('.side'), strip: box('.side-drag') };
    });
    assert.ok(side.right - side.left < 90, `the sidebar is the icon rail: ${JSON.stringify(side)}`);
    assert.deepEqual([strip.left, strip.right, strip.top], [side.left, side.right, side.top]);
    assert.equal(strip.bottom - strip.top, 44);
    await screenCapture(display, 'rail-narrow-1000x700');

    // Below the window buttons (14..70, 22..38), in the middle of the rail.
    const point = { x: Math.round((side.left + side.right) / 2), y: Math.round(strip.bottom) - 4 };
    assert.equal(
      await app.exec((x, y) => document.elementFromPoint(x, y)?.className, point.x, point.y),
      'side-drag',
      'the point pressed is the strip itself',
    );
    await xtool(display, 'xdotool', 'windowactivate', '--sync', id);
    const origin = await pageOrigin(app, display, id);
    const moved = await dragFrom(display, id, { x: origin.x + point.x, y: origin.y + point.y }, 120, 60);
    assert.deepEqual([moved.dx, moved.dy], [120, 60]);
  });

  test('Shift+Tab and Tab from the keyboard cycle through the draft dialog, Escape closes it', async () => {
    await setWidth(1280, 800);
    const volume = await app.invoke('volume_add', { path: join(home.root, 'kopyalar') });
    await app.scan(volume.id);
    // The screen reads the folders once, at its start.
    await app.refresh();
    await app.waitForElement('.side-drag');
    await app.nav('Yinelenenler');
    await app.click(await app.waitForElement('.dup-controls .btn-primary:not([disabled])', { text: 'Hash başlat' }));
    await app.waitForElement('.dup-page .banner-ok', { text: 'Hash tamamlandı' });
    const remove = await app.waitForElement('.dup-footer .btn-danger-solid:not([disabled])');
    await app.click(remove);
    await app.waitForElement('.draft-dialog');
    await app.settle();

    await xtool(display, 'xdotool', 'windowactivate', '--sync', id);
    await waitFor(() => app.exec(() => document.hasFocus()), { what: 'the page to hold the focus' });
    await app.exec(() => {
      window.__e2eKeys = [];
      addEventListener(
        'keydown',
        (e) => e.key !== 'Shift' && window.__e2eKeys.push({ key: e.key, code: e.code, keyCode: e.keyCode, shift: e.shiftKey }),
        true,
      );
    });
    const focused = () =>
      app.exec(() => {
        const el = document.activeElement;
        return el?.matches('.draft-dialog') ? 'dialog' : el?.closest('.draft-dialog') ? el.textContent.trim() : `outside: ${el?.outerHTML.slice(0, 80)}`;
      });
    assert.equal(await focused(), 'dialog', 'the dialog takes the focus when it opens');

    const seen = [];
    for (const key of ['shift+Tab', 'shift+Tab', 'shift+Tab', 'Tab', 'Tab', 'Tab']) {
      const count = (await app.exec(() => window.__e2eKeys.length)) + 1;
      await xtool(display, 'xdotool', 'key', key);
      await app.waitForScript((n) => window.__e2eKeys.length >= n, { what: `the page to see ${key}` }, count);
      await sleep(100);
      seen.push(await focused());
    }
    const keys = await app.exec(() => window.__e2eKeys);
    // The page sees the key that was pressed, by name too.
    assert.deepEqual(
      keys.map((k) => [k.key, k.code, k.keyCode, k.shift]),
      [...Array(3).fill(['Tab', 'Tab', 9, true]), ...Array(3).fill(['Tab', 'Tab', 9, false])],
      JSON.stringify(keys),
    );
    assert.deepEqual(seen, [
      'Onayla ve uygula',
      'İptal',
      'Onayla ve uygula',
      'İptal',
      'Onayla ve uygula',
      'İptal',
    ]);

    await xtool(display, 'xdotool', 'key', 'Escape');
    await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });
    assert.equal(await app.exec(() => document.activeElement?.matches('.dup-footer .btn-danger-solid')), true);
  });
});
