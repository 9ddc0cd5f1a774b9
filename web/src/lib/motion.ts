import { useEffect, useRef, useState, type CSSProperties } from 'react';

export function prefersReducedMotion(): boolean {
  try {
    return typeof window !== 'undefined' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  } catch {
    return false;
  }
}

/** Inline style for the "rise" class: the entrance waits i × 45 ms. */
export function riseStyle(i: number): CSSProperties {
  return { '--i': i } as CSSProperties;
}

/** Ease-out cubic. */
export function easeOutCubic(t: number): number {
  return 1 - (1 - t) ** 3;
}

/**
 * The value to show this frame while counting toward `target`. A new target continues from
 * whatever is on screen; with reduced motion the target shows at once.
 */
export function useAnimatedNumber(target: number, duration = 900): number {
  const [value, setValue] = useState(() => (prefersReducedMotion() ? target : 0));
  const shown = useRef(value);
  shown.current = value;

  useEffect(() => {
    if (prefersReducedMotion() || !Number.isFinite(target)) {
      setValue(target);
      return;
    }
    const from = shown.current;
    if (from === target) return;
    let frame = 0;
    let start: number | null = null;
    const step = (now: number) => {
      if (start === null) start = now;
      const t = duration > 0 ? Math.min(1, (now - start) / duration) : 1;
      const next = from + (target - from) * easeOutCubic(t);
      shown.current = next;
      setValue(next);
      if (t < 1) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target, duration]);

  return value;
}
