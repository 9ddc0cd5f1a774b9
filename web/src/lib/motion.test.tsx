import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, renderHook } from '@testing-library/react';
import { prefersReducedMotion, riseStyle, useAnimatedNumber } from './motion';

// Animation frames come from fake timers, so frames are stepped by hand, never waited for.
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance', 'Date'] });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function reduceMotion(on: boolean) {
  vi.stubGlobal('matchMedia', (query: string) => ({ matches: on && query.includes('reduce'), media: query }));
}

const frames = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe('useAnimatedNumber', () => {
  test('counts up from 0 with an ease-out and lands on the target', () => {
    const { result } = renderHook(() => useAnimatedNumber(1000, 900));
    expect(result.current).toBe(0);
    frames(300);
    const early = result.current;
    expect(early).toBeGreaterThan(400); // ease-out: well past a third after a third of the time
    expect(early).toBeLessThan(1000);
    frames(700);
    expect(result.current).toBe(1000);
  });

  test('a new target mid-way continues from the value shown', () => {
    const { result, rerender } = renderHook(({ t }) => useAnimatedNumber(t, 900), { initialProps: { t: 1000 } });
    frames(450);
    const mid = result.current;
    expect(mid).toBeGreaterThan(500);
    rerender({ t: 2000 });
    frames(32);
    expect(result.current).toBeGreaterThanOrEqual(mid);
    frames(1000);
    expect(result.current).toBe(2000);
  });

  test('with reduced motion the target shows at once', () => {
    reduceMotion(true);
    const { result, rerender } = renderHook(({ t }) => useAnimatedNumber(t), { initialProps: { t: 42 } });
    expect(result.current).toBe(42);
    rerender({ t: 7 });
    expect(result.current).toBe(7);
  });

  test('a target that is not a finite number is shown as it is', () => {
    const { result, rerender } = renderHook(({ t }) => useAnimatedNumber(t), { initialProps: { t: 10 } });
    rerender({ t: NaN });
    expect(result.current).toBeNaN();
  });

  test('unmounting stops the animation', () => {
    const { unmount } = renderHook(() => useAnimatedNumber(1000));
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('motion helpers', () => {
  test('prefersReducedMotion follows the media query and is false when it fails', () => {
    reduceMotion(true);
    expect(prefersReducedMotion()).toBe(true);
    reduceMotion(false);
    expect(prefersReducedMotion()).toBe(false);
    vi.stubGlobal('matchMedia', () => {
      throw new Error('unsupported');
    });
    expect(prefersReducedMotion()).toBe(false);
  });

  test('riseStyle sets --i', () => {
    expect(riseStyle(3)).toEqual({ '--i': 3 });
  });
});
