import { emitWindowEvent, readStorage, storageKeys, windowEvents, writeStorage } from './storage';

export type Theme = 'light' | 'dark';

// Caches are filled only by the setters, so a page whose storage fails still follows the
// user's choice for as long as it runs.
let themeCache: Theme | null = null;
let digitsCache: number | null = null;

export const DEFAULT_SIZE_FRACTION_DIGITS = 2;

export function normalizeTheme(value: unknown): Theme {
  return value === 'light' ? 'light' : 'dark';
}

export function getTheme(): Theme {
  if (themeCache) return themeCache;
  return normalizeTheme(readStorage(storageKeys.theme));
}

export function applyTheme(theme: Theme): void {
  if (typeof document === 'undefined') return;
  document.documentElement.setAttribute('data-theme', theme);
}

export function setTheme(value: unknown): Theme {
  const theme = normalizeTheme(value);
  themeCache = theme;
  writeStorage(storageKeys.theme, theme);
  applyTheme(theme);
  emitWindowEvent(windowEvents.theme, theme);
  return theme;
}

/** A finite number rounded and held within 0..4; anything else gives the default. */
export function clampSizeFractionDigits(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return DEFAULT_SIZE_FRACTION_DIGITS;
  return Math.min(4, Math.max(0, Math.round(value)));
}

function parseStoredDigits(text: string | null): number {
  // Number('') is 0, so an empty or blank text must not pass as a stored 0.
  if (text === null || text.trim() === '') return DEFAULT_SIZE_FRACTION_DIGITS;
  return clampSizeFractionDigits(Number(text));
}

export function getSizeFractionDigits(): number {
  if (digitsCache !== null) return digitsCache;
  return parseStoredDigits(readStorage(storageKeys.sizeFractionDigits));
}

export function setSizeFractionDigits(value: unknown): number {
  const digits = clampSizeFractionDigits(value);
  digitsCache = digits;
  writeStorage(storageKeys.sizeFractionDigits, String(digits));
  emitWindowEvent(windowEvents.sizeFractionDigits, digits);
  return digits;
}

export function onSizeFractionDigitsChange(listener: (digits: number) => void): () => void {
  if (typeof window === 'undefined') return () => {};
  const onLocal = (event: Event) => {
    const detail = (event as CustomEvent).detail;
    listener(typeof detail === 'number' ? clampSizeFractionDigits(detail) : getSizeFractionDigits());
  };
  const onStorage = (event: StorageEvent) => {
    if (event.key !== storageKeys.sizeFractionDigits) return;
    // Another window changed it: our cache is stale.
    digitsCache = null;
    listener(getSizeFractionDigits());
  };
  window.addEventListener(windowEvents.sizeFractionDigits, onLocal);
  window.addEventListener('storage', onStorage);
  return () => {
    window.removeEventListener(windowEvents.sizeFractionDigits, onLocal);
    window.removeEventListener('storage', onStorage);
  };
}

/** Forgets the caches; only tests need a fresh page state. */
export function resetPreferenceCachesForTests(): void {
  themeCache = null;
  digitsCache = null;
}
