// The window's own title bar: the page runs to the window's top edge, the window buttons float over
// it at (14, 22), and the page's top strips move the window. Checked with a real window manager
// (metacity) and without one, by pointer input through XTEST (xdotool) as a user would give it.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import {
  AppSession,
  freshHome,
  isAlive,
  screenCapture,
  sleep,
  startDisplay,
  startWindowManager,
  waitFor,
  xtool,
} from './harness.mjs';
import { appWindow, dragFrom, pageOrigin, windowPlace } from './xwindow.mjs';

const SCREEN = { width: 1600, height: 1000 };
// The buttons' top-left corner on the page, and each button's size and the gap between them.
const BUTTONS = { x: 14, y: 22, size: 16, gap: 4 };
const buttonCentre = (i) => ({
  x: BUTTONS.x + i * (BUTTONS.size + BUTTONS.gap) + BUTTONS.size / 2,
  y: BUTTONS.y + BUTTONS.size / 2,
});
const CLOSE = buttonCentre(0);
const MINIMIZE = buttonCentre(1);
const MAXIMIZE = buttonCentre(2);
// A point of the sidebar's top strip right of the buttons.
const STRIP = { x: 150, y: 30 };

const numbers = (text) => (text.match(/-?\d+/g) ?? []).map(Number);

/**
 * What lies between the X window's edge and the window's visible edge: GTK's shadow when a
 * compositor runs (it names it), else its thin invisible resize border, the same on every side.
 */
async function invisibleEdges(display, id, inner) {
  const text = await xtool(display, 'xprop', '-id', id, '_GTK_FRAME_EXTENTS');
  if (/=/.test(text)) {
    const [left, , top] = numbers(text.split('=')[1]);
    return { left, top };
  }
  const place = await windowPlace(display, id);
  return { left: (place.width - inner.width) / 2, top: (place.height - inner.height) / 2 };
}

/** The manager's own frame around the window: left, right, top, bottom (all 0 for none). */
async function managerFrame(display, id) {
  const text = await xtool(display, 'xprop', '-id', id, '_NET_FRAME_EXTENTS');
  return /=/.test(text) ? numbers(text.split('=')[1]) : [0, 0, 0, 0];
}

async function mapState(display, id) {
  return /Map State: (\w+)/.exec(await xtool(display, 'xwininfo', '-id', id))[1];
}

async function clickAt(display, x, y) {
  await xtool(display, 'xdotool', 'mousemove', String(x), String(y));
  await sleep(150);
  await xtool(display, 'xdotool', 'click', '1');
}

const isMaximized = (app) => app.invoke('plugin:window|is_maximized');
const innerSize = (app) => app.invoke('plugin:window|inner_size');

for (const withManager of [true, false]) {
  const mode = withManager ? 'metacity' : 'nowm';
  describe(`the overlay title bar ${withManager ? 'under metacity' : 'without a window manager'}`, () => {
    let display;
    let manager;
    let home;
    let app;
    let id;

    before(async () => {
      display = await startDisplay(SCREEN);
      if (withManager) manager = await startWindowManager(display);
      home = freshHome();
      app = await AppSession.launch({ display, home });
      // A grey desktop, so the pictures show the window's edge and shadow. Set once the app holds the
      // display open: the server forgets it when its last client leaves.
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

    test('no title bar from the manager: the page starts at the window top edge', async () => {
      assert.deepEqual(await managerFrame(display, id), [0, 0, 0, 0]);
      // Hidden, the title is still the window's name for the desktop.
      assert.match(await xtool(display, 'xprop', '-id', id, '_NET_WM_NAME'), /= "Varnholme"$/m);
      assert.equal(await app.invoke('plugin:window|title'), 'Varnholme');
      const inner = await innerSize(app);
      assert.deepEqual(inner, { width: 1280, height: 800 });
      const place = await windowPlace(display, id);
      const edges = await invisibleEdges(display, id, inner);
      // Nothing between the window's visible top edge and the page: no title bar of GTK's either.
      assert.deepEqual(await pageOrigin(app, display, id), { x: place.x + edges.left, y: place.y + edges.top });
      const strip = await app.exec(() => {
        const r = document.querySelector('.side-drag').getBoundingClientRect();
        return [r.left, r.top, r.right, r.bottom];
      });
      // The buttons sit inside the strip that keeps their place free.
      const [left, top, right, bottom] = strip;
      assert.ok(left <= BUTTONS.x && top <= BUTTONS.y, JSON.stringify(strip));
      assert.ok(MAXIMIZE.x + BUTTONS.size / 2 <= right && BUTTONS.y + BUTTONS.size <= bottom, JSON.stringify(strip));
    });

    test('whole-screen pictures in both themes at 1280 x 800 and 900 x 600', async () => {
      for (const theme of ['dark', 'light']) {
        await app.setTheme(theme);
        const hint = await app.text('.settings-update-hint');
        if (!process.env.VARNHOLME_UPDATE_MANIFEST_URL) {
          assert.equal(hint, 'Bu derlemede güncelleme sunucusu tanımlı değil; yeni sürümler kontrol edilemez.');
        }
        await app.nav('Tarama');
        for (const [width, height] of [
          [1280, 800],
          [900, 600],
        ]) {
          await app.setWindowRect({ width, height });
          await waitFor(async () => {
            const size = await innerSize(app);
            return size.width === width && size.height === height;
          }, { what: `the window at ${width} x ${height}` });
          await app.settle();
          await sleep(300);
          await screenCapture(display, `titlebar-${mode}-${theme}-${width}x${height}`);
        }
      }
      await app.setWindowRect({ width: 1280, height: 800 });
    });

    test('the window stays at least 900 x 600', async () => {
      await app.setWindowRect({ width: 700, height: 450 }).catch(() => {});
      await sleep(500);
      const size = await innerSize(app);
      assert.ok(size.width >= 900 && size.height >= 600, JSON.stringify(size));
      await app.setWindowRect({ width: 1280, height: 800 });
      await waitFor(async () => (await innerSize(app)).width === 1280, { what: 'the window back at 1280' });
    });

    test('a drag on the sidebar top strip moves the window; a double click maximizes and restores', async () => {
      const origin = await pageOrigin(app, display, id);
      const moved = await dragFrom(display, id, { x: origin.x + STRIP.x, y: origin.y + STRIP.y }, 120, 60);
      assert.deepEqual([moved.dx, moved.dy], [120, 60]);

      const strip = await pageOrigin(app, display, id);
      await xtool(display, 'xdotool', 'mousemove', String(strip.x + STRIP.x), String(strip.y + STRIP.y));
      await sleep(150);
      await xtool(display, 'xdotool', 'click', '--repeat', '2', '--delay', '80', '1');
      await waitFor(() => isMaximized(app), { what: 'maximized by the double click' });
      await waitFor(async () => (await innerSize(app)).width === SCREEN.width, { what: 'the window filling the screen' });
      const full = await pageOrigin(app, display, id);
      assert.deepEqual([full.x, full.y], [0, 0]);
      await xtool(display, 'xdotool', 'mousemove', String(STRIP.x), String(STRIP.y));
      await sleep(600);
      await xtool(display, 'xdotool', 'click', '--repeat', '2', '--delay', '80', '1');
      await waitFor(async () => !(await isMaximized(app)), { what: 'restored by the double click' });
      await waitFor(async () => (await innerSize(app)).width === 1280, { what: 'the window back at 1280' });
    });

    test('the buttons maximize, restore, minimize, and the leftmost one at (14, 22) closes the app', async () => {
      const origin = await pageOrigin(app, display, id);
      await clickAt(display, origin.x + MAXIMIZE.x, origin.y + MAXIMIZE.y);
      await waitFor(() => isMaximized(app), { what: 'maximized by its button' });
      await waitFor(async () => (await innerSize(app)).width === SCREEN.width, { what: 'the window filling the screen' });
      await screenCapture(display, `titlebar-${mode}-maximized`);
      // Maximized, the page's corner is the screen's, so the button is at (14, 22) of the screen.
      await clickAt(display, MAXIMIZE.x, MAXIMIZE.y);
      await waitFor(async () => !(await isMaximized(app)), { what: 'restored by its button' });
      await waitFor(async () => (await innerSize(app)).width === 1280, { what: 'the window back at 1280' });

      const restored = await pageOrigin(app, display, id);
      await clickAt(display, restored.x + MINIMIZE.x, restored.y + MINIMIZE.y);
      await waitFor(async () => (await mapState(display, id)) === 'IsUnMapped', { what: 'the window minimized' });
      await xtool(display, 'xdotool', withManager ? 'windowactivate' : 'windowmap', id);
      await waitFor(async () => (await mapState(display, id)) === 'IsViewable', { what: 'the window shown again' });
      assert.equal(await app.invoke('plugin:app|version'), '0.1.9', 'the page still answers');

      const shown = await pageOrigin(app, display, id);
      await clickAt(display, shown.x + CLOSE.x, shown.y + CLOSE.y);
      await waitFor(() => !isAlive(app.pid), { what: 'the app to end' });
      assert.ok(existsSync(home.windowStateFile), 'closing saved the window state');
    });
  });
}
