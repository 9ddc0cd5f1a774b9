import { afterEach, describe, expect, test, vi } from 'vitest';
import {
  getSizeFractionDigits,
  getTheme,
  onSizeFractionDigitsChange,
  resetPreferenceCachesForTests,
  setSizeFractionDigits,
  setTheme,
} from './prefs';

const THEME_KEY = 'varnholme.ui.theme';
const DIGITS_KEY = 'varnholme.ui.sizeFractionDigits';

afterEach(() => {
  localStorage.clear();
  resetPreferenceCachesForTests();
  document.documentElement.removeAttribute('data-theme');
});

function breakStorage() {
  vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
    throw new Error('denied');
  });
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
    throw new Error('denied');
  });
}

describe('theme', () => {
  test.each([
    ['light', 'light'],
    ['Light', 'dark'],
    ['blue', 'dark'],
    ['dark', 'dark'],
    [null, 'dark'],
  ])('stored %s reads as %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    expect(getTheme()).toBe(expected);
  });

  test('setTheme normalises, stores, applies and announces', () => {
    const seen: unknown[] = [];
    const onTheme = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('varnholme:theme', onTheme);
    expect(setTheme('light')).toBe('light');
    expect(setTheme('LIGHT')).toBe('dark');
    window.removeEventListener('varnholme:theme', onTheme);
    expect(seen).toEqual(['light', 'dark']);
    expect(localStorage.getItem(THEME_KEY)).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  test('reading does not fill the cache: a later stored value still counts', () => {
    expect(getTheme()).toBe('dark');
    localStorage.setItem(THEME_KEY, 'light');
    expect(getTheme()).toBe('light');
  });

  test('with failing storage the default applies and a change holds for the page', () => {
    breakStorage();
    expect(getTheme()).toBe('dark');
    expect(setTheme('light')).toBe('light');
    expect(getTheme()).toBe('light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  });
});

describe('size fraction digits', () => {
  test.each([
    ['7', 4],
    ['-1', 0],
    ['2.6', 3],
    ['abc', 2],
    ['', 2],
    ['  ', 2],
    ['Infinity', 2],
    ['0', 0],
    [null, 2],
  ])('stored %j reads as %i', (stored, expected) => {
    if (stored !== null) localStorage.setItem(DIGITS_KEY, stored);
    expect(getSizeFractionDigits()).toBe(expected);
  });

  test('setting 3.4 stores "3", returns 3 and announces it', () => {
    const listener = vi.fn();
    const off = onSizeFractionDigitsChange(listener);
    expect(setSizeFractionDigits(3.4)).toBe(3);
    expect(localStorage.getItem(DIGITS_KEY)).toBe('3');
    expect(listener).toHaveBeenLastCalledWith(3);
    off();
    setSizeFractionDigits(1);
    expect(listener).toHaveBeenCalledTimes(1);
  });

  test('the change event: a numeric detail is clamped, anything else is read afresh', () => {
    const listener = vi.fn();
    const off = onSizeFractionDigitsChange(listener);
    window.dispatchEvent(new CustomEvent('varnholme:size-fraction-digits', { detail: 9 }));
    localStorage.setItem(DIGITS_KEY, '1');
    window.dispatchEvent(new CustomEvent('varnholme:size-fraction-digits', { detail: 'x' }));
    off();
    expect(listener.mock.calls).toEqual([[4], [1]]);
  });

  test("another window's change arrives through the storage event and replaces the cache", () => {
    setSizeFractionDigits(4);
    const listener = vi.fn();
    const off = onSizeFractionDigitsChange(listener);
    localStorage.setItem(DIGITS_KEY, '0');
    window.dispatchEvent(new StorageEvent('storage', { key: 'varnholme.other', newValue: '1' }));
    expect(listener).not.toHaveBeenCalled();
    window.dispatchEvent(new StorageEvent('storage', { key: DIGITS_KEY, newValue: '0' }));
    off();
    expect(listener).toHaveBeenCalledWith(0);
    expect(getSizeFractionDigits()).toBe(0);
  });

  test('with failing storage reads give 2 and a set value holds for the page', () => {
    breakStorage();
    expect(getSizeFractionDigits()).toBe(2);
    expect(setSizeFractionDigits(1)).toBe(1);
    expect(getSizeFractionDigits()).toBe(1);
  });
});
