// The notification list shared by the bell and the settings screen. It lives in local storage,
// newest first, and every change is announced with a window event so each reader refreshes.

import { emitWindowEvent, readStorage, storageKeys, windowEvents, writeStorage } from './storage';

export type NotificationKind = 'update' | 'info';

export interface AppNotification {
  id: string;
  kind: NotificationKind;
  title: string;
  body: string;
  createdAt: number;
  read: boolean;
  version?: string;
  notes?: string;
}

export interface NotificationInput {
  id: string;
  kind: NotificationKind;
  title: string;
  body: string;
  createdAt?: number;
  read?: boolean;
  version?: string;
  notes?: string;
}

let cache: AppNotification[] | null = null;

function newestFirst(list: AppNotification[]): AppNotification[] {
  return [...list].sort((a, b) => b.createdAt - a.createdAt);
}

/** A stored element as a notification, or null when it breaks the field rules. */
function readEntry(raw: unknown, now: number): AppNotification | null {
  if (raw === null || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== 'string' || r.id === '') return null;
  if (r.kind !== 'update' && r.kind !== 'info') return null;
  if (typeof r.title !== 'string' || typeof r.body !== 'string') return null;
  const entry: AppNotification = {
    id: r.id,
    kind: r.kind,
    title: r.title,
    body: r.body,
    createdAt: typeof r.createdAt === 'number' && Number.isFinite(r.createdAt) ? r.createdAt : now,
    read: Boolean(r.read),
  };
  if (typeof r.version === 'string') entry.version = r.version;
  if (typeof r.notes === 'string') entry.notes = r.notes;
  return entry;
}

function loadStored(): AppNotification[] {
  const text = readStorage(storageKeys.notifications);
  if (text === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const now = Date.now();
  return parsed.map((e) => readEntry(e, now)).filter((e): e is AppNotification => e !== null);
}

export const NotificationStore = {
  load(): AppNotification[] {
    if (cache === null) cache = newestFirst(loadStored());
    return cache;
  },

  unreadCount(): number {
    return NotificationStore.load().filter((n) => !n.read).length;
  },

  save(list: AppNotification[]): void {
    cache = newestFirst(list);
    writeStorage(storageKeys.notifications, JSON.stringify(cache));
    emitWindowEvent(windowEvents.notifications);
  },

  upsert(input: NotificationInput): AppNotification {
    const now = Date.now();
    const record: AppNotification = {
      id: input.id,
      kind: input.kind,
      title: input.title,
      body: input.body,
      createdAt: input.createdAt ?? now,
      read: input.read ?? false,
    };
    if (input.version !== undefined) record.version = input.version;
    if (input.notes !== undefined) record.notes = input.notes;
    const list = [...NotificationStore.load()];
    const at = list.findIndex((n) => n.id === input.id);
    if (at >= 0) {
      const old = list[at];
      record.createdAt = old.createdAt;
      record.read = input.read ?? old.read;
      // A changed offer counts as new: unread, and at the top.
      if (record.kind === 'update' && (old.version !== record.version || old.body !== record.body)) {
        record.read = false;
        record.createdAt = now;
      }
      list[at] = record;
    } else {
      list.unshift(record);
    }
    NotificationStore.save(list);
    return record;
  },

  markRead(id: string): void {
    NotificationStore.save(NotificationStore.load().map((n) => (n.id === id ? { ...n, read: true } : n)));
  },

  markAllRead(): void {
    NotificationStore.save(NotificationStore.load().map((n) => (n.read ? n : { ...n, read: true })));
  },

  remove(id: string): void {
    NotificationStore.save(NotificationStore.load().filter((n) => n.id !== id));
  },

  subscribe(listener: (list: AppNotification[]) => void): () => void {
    if (typeof window === 'undefined') return () => {};
    const on = () => listener(NotificationStore.load());
    window.addEventListener(windowEvents.notifications, on);
    return () => window.removeEventListener(windowEvents.notifications, on);
  },
};

/** Forgets the cache; only tests need a fresh page state. */
export function resetNotificationCacheForTests(): void {
  cache = null;
}

/** "20 Tem 14:05" in tr-TR; empty when the time cannot be written. */
export function formatNotificationTime(ms: number): string {
  try {
    return new Date(ms).toLocaleString('tr-TR', {
      day: 'numeric',
      month: 'short',
      hour: '2-digit',
      minute: '2-digit',
    });
  } catch {
    return '';
  }
}
