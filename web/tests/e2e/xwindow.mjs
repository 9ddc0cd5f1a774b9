// The app's window as the X server and the user see it: where it is, where its page starts on the
// screen, and a pointer drag given through XTEST (xdotool) as a hand would give it.

import { sleep, waitFor, xtool } from './harness.mjs';

/** The app's visible top-level X window. */
export async function appWindow(display) {
  const ids = await waitFor(
    async () => (await xtool(display, 'xdotool', 'search', '--onlyvisible', '--class', 'varnholme').catch(() => '')).trim(),
    { what: 'the app window on the screen' },
  );
  return ids.split('\n')[0];
}

/** The X window's place on the screen. */
export async function windowPlace(display, id) {
  const shell = await xtool(display, 'xdotool', 'getwindowgeometry', '--shell', id);
  const get = (key) => Number(new RegExp(`^${key}=(-?\\d+)$`, 'm').exec(shell)[1]);
  return { x: get('X'), y: get('Y'), width: get('WIDTH'), height: get('HEIGHT') };
}

/**
 * The page's top-left corner on the screen, found as the page sees the pointer: it is moved onto
 * the window, and the page's mousemove tells where that is on the screen and on the page.
 */
export async function pageOrigin(app, display, id) {
  const place = await windowPlace(display, id);
  await app.exec(() => {
    window.__e2eMoves = [];
    if (!window.__e2eMouseHooked) {
      window.__e2eMouseHooked = true;
      addEventListener('mousemove', (e) => window.__e2eMoves.push([e.screenX, e.screenY, e.clientX, e.clientY]), true);
    }
  });
  for (let i = 0; ; i++) {
    const at = { x: place.x + Math.round(place.width / 2) + i, y: place.y + Math.round(place.height / 2) + i };
    await xtool(display, 'xdotool', 'mousemove', String(at.x), String(at.y));
    const moves = await waitFor(async () => {
      const m = await app.exec(() => window.__e2eMoves);
      return m.length > 0 && m;
    }, { what: 'the pointer on the page', timeout: 2_000 }).catch((e) => {
      if (i >= 10) throw e;
      return null;
    });
    if (!moves) continue;
    const [sx, sy, cx, cy] = moves.at(-1);
    return { x: sx - cx, y: sy - cy };
  }
}

/**
 * Presses the first button at `start` (screen coordinates), moves the pointer by (dx, dy) in six
 * steps and releases it; answers how far the window `id` moved.
 */
export async function dragFrom(display, id, start, dx, dy) {
  const before = await windowPlace(display, id);
  await xtool(display, 'xdotool', 'mousemove', String(start.x), String(start.y));
  await sleep(150);
  await xtool(display, 'xdotool', 'mousedown', '1');
  // The press reaches the shell through the page; the move starts when it arrives.
  await sleep(600);
  for (let step = 1; step <= 6; step++) {
    await xtool(display, 'xdotool', 'mousemove', String(Math.round(start.x + (step * dx) / 6)), String(Math.round(start.y + (step * dy) / 6)));
    await sleep(60);
  }
  // On a busy machine the press may reach the shell late: the window then catches up with the
  // pointer at its next move, so the pointer rocks on the end point until it has.
  const end = { x: start.x + dx, y: start.y + dy };
  await waitFor(async () => {
    const now = await windowPlace(display, id);
    if (now.x !== before.x || now.y !== before.y) return true;
    await xtool(display, 'xdotool', 'mousemove', String(end.x + 1), String(end.y));
    await xtool(display, 'xdotool', 'mousemove', String(end.x), String(end.y));
    return false;
  }, { what: 'the window to follow the pointer', timeout: 10_000, interval: 200 }).catch(() => {});
  await sleep(200);
  await xtool(display, 'xdotool', 'mouseup', '1');
  const moved = await waitFor(async () => {
    const now = await windowPlace(display, id);
    return now.x === before.x + dx && now.y === before.y + dy && now;
  }, { what: 'the window moved by the drag', timeout: 10_000 }).catch(async () => windowPlace(display, id));
  return { dx: moved.x - before.x, dy: moved.y - before.y };
}
