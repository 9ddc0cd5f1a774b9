import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, renderHook } from '@testing-library/react';
import { resetPreferenceCachesForTests, setSizeFractionDigits, setTheme } from './prefs';
import { errorText, useCommand } from './useCommand';
import { useSizeFractionDigits, useTheme } from './usePrefs';

afterEach(() => {
  cleanup();
  localStorage.clear();
  resetPreferenceCachesForTests();
});

/** A promise settled by hand, so answers can arrive in any order. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

describe('useCommand', () => {
  test('loading, then the answer; an error shows its own text', async () => {
    const answers = [deferred<number>(), deferred<number>()];
    let call = 0;
    const { result, rerender } = renderHook(({ k }) => useCommand(() => answers[call++].promise, [k]), {
      initialProps: { k: 1 },
    });
    expect(result.current).toEqual({ data: undefined, error: null, loading: true });
    await act(async () => answers[0].resolve(7));
    expect(result.current).toEqual({ data: 7, error: null, loading: false });
    rerender({ k: 2 });
    await act(async () => answers[1].reject('not found: volume 2'));
    expect(result.current).toEqual({ data: undefined, error: 'not found: volume 2', loading: false });
  });

  test('an answer for replaced deps or after unmount is dropped', async () => {
    const slow = deferred<string>();
    const fast = deferred<string>();
    const { result, rerender, unmount } = renderHook(({ p }) => useCommand(() => p.promise, [p]), {
      initialProps: { p: slow },
    });
    rerender({ p: fast });
    await act(async () => fast.resolve('new'));
    await act(async () => slow.resolve('old'));
    expect(result.current.data).toBe('new');
    const late = deferred<string>();
    rerender({ p: late });
    unmount();
    await act(async () => late.resolve('too late'));
    expect(result.current.data).toBe('new');
  });

  test('nothing to run leaves it idle', () => {
    const { result } = renderHook(() => useCommand(() => null, []));
    expect(result.current).toEqual({ data: undefined, error: null, loading: false });
  });

  test.each([
    ['plain text', 'plain text'],
    [new Error('boom'), 'boom'],
    [42, '42'],
  ])('errorText(%o) is %s', (e, text) => {
    expect(errorText(e)).toBe(text);
  });
});

describe('preference hooks', () => {
  test('useTheme follows setTheme', () => {
    const { result } = renderHook(() => useTheme());
    expect(result.current).toBe('dark');
    act(() => void setTheme('light'));
    expect(result.current).toBe('light');
  });

  test('useSizeFractionDigits follows this window and storage written by another', () => {
    const { result } = renderHook(() => useSizeFractionDigits());
    expect(result.current).toBe(2);
    act(() => void setSizeFractionDigits(0));
    expect(result.current).toBe(0);
    act(() => {
      localStorage.setItem('varnholme.ui.sizeFractionDigits', '4');
      window.dispatchEvent(new StorageEvent('storage', { key: 'varnholme.ui.sizeFractionDigits' }));
    });
    expect(result.current).toBe(4);
  });
});
