// Every local-storage access goes through here: storage can be missing or throw (private
// mode, quota, a locked-down web view), and a preference must never break the page.

export const STORAGE_PREFIX = 'varnholme.';

export const storageKeys = {
  theme: 'varnholme.ui.theme',
  sizeFractionDigits: 'varnholme.ui.sizeFractionDigits',
  notifications: 'varnholme.ui.notifications',
  chatPinned: 'varnholme.chat.pinned',
  overviewLastSession: 'varnholme.overview.lastSession',
  scanIncludeHidden: 'varnholme.scan.includeHidden',
} as const;

export const windowEvents = {
  theme: 'varnholme:theme',
  sizeFractionDigits: 'varnholme:size-fraction-digits',
  notifications: 'varnholme:notifications',
} as const;

/** The stored text, or null when absent or when storage cannot be read. */
export function readStorage(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores the text; a failing write is dropped. */
export function writeStorage(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    /* storage full or unavailable: the running page keeps its own copy */
  }
}

export function removeStorage(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    /* ignored as above */
  }
}

/** Dispatches a window event; a failing dispatch (no window) is ignored. */
export function emitWindowEvent(name: string, detail?: unknown): void {
  try {
    if (typeof window === 'undefined') return;
    window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
  } catch {
    /* ignored */
  }
}
