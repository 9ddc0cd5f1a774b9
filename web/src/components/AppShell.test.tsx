import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { NotificationStore, resetNotificationCacheForTests } from '../lib/notifications';
import { AppShell } from './AppShell';

let calls: [string, Record<string, unknown>][] = [];

// A recording shell (mocked): every command answers null, the lists empty.
beforeEach(() => {
  calls = [];
  window.__VARNHOLME__ = {
    invoke(cmd, args) {
      calls.push([cmd, args]);
      if (cmd === 'plugin:app|version') return Promise.resolve('0.1.9');
      if (cmd === 'volumes_list') return Promise.resolve([]);
      if (cmd === 'ollama_status') return Promise.reject('Command ollama_status not found');
      return Promise.resolve(null);
    },
    listen: () => Promise.resolve(() => {}),
  };
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(1_800_000_000_000);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VARNHOLME__;
  localStorage.clear();
  resetNotificationCacheForTests();
});

const sent = (name: string) => calls.filter(([c]) => c === name);
const settle = () => act(async () => {});

describe('AppShell', () => {
  test('activity is reported at the first input and then at most once per 15 s', async () => {
    render(<AppShell />);
    await settle();
    fireEvent.keyDown(window, { key: 'a' });
    vi.setSystemTime(1_800_000_010_000);
    fireEvent.keyDown(window, { key: 'b' });
    fireEvent.pointerDown(window);
    expect(sent('telemetry_activity')).toHaveLength(1);
    vi.setSystemTime(1_800_000_016_000);
    fireEvent.keyDown(window, { key: 'c' });
    expect(sent('telemetry_activity')).toHaveLength(2);
  });

  test('at start: screen "/", context nav "home", version shown; an unanswered assistant reads "AI kapalı"', async () => {
    render(<AppShell />);
    await settle();
    expect(sent('telemetry_screen')[0][1]).toEqual({ path: '/' });
    // The shell's own push names the entry alone; the browser's carries its view.
    const snapshots = sent('ui_context_set').map(([, a]) => a.snapshot as { nav: string; breadcrumb: string[] });
    expect(snapshots.map((s) => [s.nav, s.breadcrumb])).toEqual(
      expect.arrayContaining([
        ['home', []],
        ['home', ['Kök']],
      ]),
    );
    expect(screen.getByText('v0.1.9')).toBeTruthy();
    expect(screen.getByText('AI kapalı')).toBeTruthy();
    expect(screen.getByText('Henüz kayıtlı tarama yok.', { selector: '.side-empty' })).toBeTruthy();
  });

  test('the screens not shown at start are built once the first frame is drawn, or at once when opened first', async () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb));
    const drawFrame = () => act(async () => frames.splice(0).forEach((cb) => cb(0)));
    const built = (id: string) => document.querySelector(`[data-screen="${id}"]`)!.childElementCount > 0;

    render(<AppShell />);
    await settle();
    expect([built('yinelenenler'), built('ayarlar')]).toEqual([false, false]);
    expect(sent('ai_settings_get')).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: 'Yinelenenler' }));
    await settle();
    expect([built('yinelenenler'), built('ayarlar')]).toEqual([true, false]);

    await drawFrame();
    await drawFrame();
    await act(() => new Promise((done) => setTimeout(done, 0)));
    expect([built('yinelenenler'), built('ayarlar')]).toEqual([true, true]);
    expect(sent('ai_settings_get').length).toBeGreaterThan(0);
  });

  test('an unreadable version shows "v?" and the failure in the shell banner', async () => {
    const bridge = window.__VARNHOLME__!;
    const invoke = bridge.invoke;
    bridge.invoke = (cmd, args) => (cmd === 'plugin:app|version' ? Promise.reject('version unavailable') : invoke(cmd, args));
    render(<AppShell />);
    await settle();
    expect(screen.getByText('v?')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('version unavailable');
  });

  test("start-up notices join the notification list once, unread, and keep their read mark on the next start", async () => {
    const notice = { id: 'data-disk-full', title: 'Disk dolu', body: 'Veri klasörünün diski dolu (/d).' };
    const bridge = window.__VARNHOLME__!;
    const invoke = bridge.invoke;
    bridge.invoke = (cmd, args) => (cmd === 'app_notices' ? Promise.resolve([notice]) : invoke(cmd, args));
    render(<AppShell />);
    await settle();
    const stored = NotificationStore.load();
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({ id: 'app:data-disk-full', kind: 'info', title: 'Disk dolu', read: false });
    NotificationStore.markAllRead();
    cleanup();
    render(<AppShell />);
    await settle();
    expect(NotificationStore.load()).toEqual([expect.objectContaining({ id: 'app:data-disk-full', read: true })]);
  });
});
