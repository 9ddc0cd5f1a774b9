import { useSyncExternalStore } from 'react';
import { getSizeFractionDigits, getTheme, onSizeFractionDigitsChange, type Theme } from './prefs';
import { windowEvents } from './storage';

function subscribeTheme(onChange: () => void): () => void {
  if (typeof window === 'undefined') return () => {};
  window.addEventListener(windowEvents.theme, onChange);
  return () => window.removeEventListener(windowEvents.theme, onChange);
}

/** The theme preference, re-rendering on every change made through setTheme. */
export function useTheme(): Theme {
  return useSyncExternalStore(subscribeTheme, getTheme, () => 'dark');
}

function subscribeDigits(onChange: () => void): () => void {
  return onSizeFractionDigitsChange(() => onChange());
}

/** The size fraction digits, following this window's changes and other windows' storage. */
export function useSizeFractionDigits(): number {
  return useSyncExternalStore(subscribeDigits, getSizeFractionDigits, getSizeFractionDigits);
}
