import { afterEach, describe, expect, test } from 'vitest';
import { DRAG_REGION_ATTRIBUTE, installDragRegions } from './dragRegions';

afterEach(() => {
  delete window.__VARNHOLME__;
  document.body.innerHTML = '';
});

describe('window drag regions (recording bridge, mocked)', () => {
  function setup(withBridge: boolean) {
    const calls: string[] = [];
    if (withBridge) {
      window.__VARNHOLME__ = {
        invoke: (cmd) => {
          calls.push(cmd);
          return Promise.resolve(null);
        },
        listen: () => Promise.resolve(() => {}),
      };
    }
    document.body.innerHTML = `<div id="region" ${DRAG_REGION_ATTRIBUTE}><button id="inner">x</button></div><div id="plain"></div>`;
    const off = installDragRegions(window);
    const press = (id: string, init: MouseEventInit = {}) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, detail: 1, ...init }));
    return { calls, off, press };
  }

  test('a press moves the window, a double press toggles maximize; other targets do nothing', () => {
    const { calls, off, press } = setup(true);
    press('region');
    press('region', { detail: 2 });
    press('region', { button: 2 });
    press('inner');
    press('plain');
    off();
    press('region');
    expect(calls).toEqual(['plugin:window|start_dragging', 'plugin:window|toggle_maximize']);
  });

  test('in an ordinary browser a press does nothing', () => {
    const { calls, off, press } = setup(false);
    press('region');
    off();
    expect(calls).toEqual([]);
  });
});
