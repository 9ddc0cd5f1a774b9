import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { NotificationStore, resetNotificationCacheForTests } from './notifications';

const KEY = 'varnholme.ui.notifications';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(1_000_000);
});

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
  resetNotificationCacheForTests();
});

const ids = () => NotificationStore.load().map((n) => n.id);

describe('load', () => {
  test('drops entries that break the rules, defaults createdAt, sorts newest first', () => {
    localStorage.setItem(
      KEY,
      JSON.stringify([
        { id: 'a', kind: 'info', title: 't', body: 'b', createdAt: 5, read: 1 },
        { id: '', kind: 'info', title: 't', body: 'b', createdAt: 6 },
        { id: 'x', kind: 'promo', title: 't', body: 'b', createdAt: 7 },
        { id: 'y', kind: 'info', title: 3, body: 'b', createdAt: 8 },
        { id: 'z', kind: 'info', title: 't', body: null, createdAt: 9 },
        { id: 'c', kind: 'update', title: 't', body: 'b', version: 2, notes: 'n' },
        { id: 'd', kind: 'info', title: 't', body: 'b', createdAt: 50 },
        'junk',
      ]),
    );
    expect(NotificationStore.load()).toEqual([
      { id: 'c', kind: 'update', title: 't', body: 'b', createdAt: 1_000_000, read: false, notes: 'n' },
      { id: 'd', kind: 'info', title: 't', body: 'b', createdAt: 50, read: false },
      { id: 'a', kind: 'info', title: 't', body: 'b', createdAt: 5, read: true },
    ]);
    expect(NotificationStore.unreadCount()).toBe(2);
  });

  test.each([['not json'], ['{"id":"a"}'], ['null']])('stored %s gives the empty list', (text) => {
    localStorage.setItem(KEY, text);
    expect(NotificationStore.load()).toEqual([]);
  });
});

describe('upsert', () => {
  const offer = (version: string, body = `v${version}`) => ({
    id: 'update:1',
    kind: 'update' as const,
    title: 'T',
    body,
    version,
  });

  test('the same offer twice keeps one notice, neither re-marked unread nor moved', () => {
    NotificationStore.upsert(offer('1'));
    vi.setSystemTime(2_000_000);
    NotificationStore.upsert({ id: 'info', kind: 'info', title: 'i', body: 'b' });
    NotificationStore.markRead('update:1');
    vi.setSystemTime(3_000_000);
    const again = NotificationStore.upsert(offer('1'));
    expect(again).toMatchObject({ read: true, createdAt: 1_000_000 });
    expect(ids()).toEqual(['info', 'update:1']);
  });

  test('a changed body counts as new: unread and at the top', () => {
    NotificationStore.upsert(offer('1'));
    vi.setSystemTime(2_000_000);
    NotificationStore.upsert({ id: 'info', kind: 'info', title: 'i', body: 'b' });
    NotificationStore.markAllRead();
    vi.setSystemTime(3_000_000);
    NotificationStore.upsert(offer('1', 'new notes'));
    expect(ids()).toEqual(['update:1', 'info']);
    expect(NotificationStore.load()[0]).toMatchObject({ read: false, createdAt: 3_000_000, body: 'new notes' });
  });

  test('saves to storage, announces the change and survives a reload', () => {
    const seen: string[][] = [];
    const off = NotificationStore.subscribe((list) => seen.push(list.map((n) => n.id)));
    NotificationStore.upsert({ id: 'a', kind: 'info', title: 't', body: 'b' });
    NotificationStore.remove('a');
    off();
    NotificationStore.upsert({ id: 'b', kind: 'info', title: 't', body: 'b' });
    expect(seen).toEqual([['a'], []]);
    resetNotificationCacheForTests();
    expect(ids()).toEqual(['b']);
  });

  test('with storage failing the running page still works from its cache', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    NotificationStore.upsert({ id: 'a', kind: 'info', title: 't', body: 'b' });
    expect(ids()).toEqual(['a']);
  });
});
