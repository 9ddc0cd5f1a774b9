import { useEffect, useRef, useState, type RefObject } from 'react';
import { prefersReducedMotion } from './motion';
import { drawnInSoftware } from './shell';
import { useWindowAwake } from './windowRest';

// The home hero's slow glow ("vn-ambient": background position from 0% 0% to 100% 100% over 14 s,
// ease-in-out, back and forth). Where a GPU draws the page the style sheet's animation plays as it is.
// Where WebKit draws in software every animation frame repaints the whole hero, which kept a core busy
// for as long as the home was shown; there the same curve is stepped a few times a second instead.
// The glow is so soft (12 % of the accent fading out over hundreds of pixels) that one step changes no
// pixel by more than about two levels of colour, so the eye sees the same drift.

export const AMBIENT_PERIOD_MS = 14_000;
/** Time between two steps of the stepped glow: at the fastest point of the curve a step moves it by 5 %. */
export const AMBIENT_STEP_MS = 400;

/** CSS ease-in-out, cubic-bezier(0.42, 0, 0.58, 1), at progress t in [0, 1]. */
export function easeInOut(t: number): number {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  const x1 = 0.42;
  const x2 = 0.58;
  const bx = (s: number) => 3 * (1 - s) * (1 - s) * s * x1 + 3 * (1 - s) * s * s * x2 + s * s * s;
  // The curve's x grows with s, so bisection finds the s whose x is t.
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i++) {
    const mid = (lo + hi) / 2;
    if (bx(mid) < t) lo = mid;
    else hi = mid;
  }
  const s = (lo + hi) / 2;
  return 3 * (1 - s) * s * s + s * s * s;
}

/** The glow's position in percent after `elapsedMs` of play: forth in one period, back in the next. */
export function ambientPosition(elapsedMs: number): number {
  const periods = Math.max(0, elapsedMs) / AMBIENT_PERIOD_MS;
  const turn = Math.floor(periods);
  const t = periods - turn;
  return 100 * easeInOut(turn % 2 === 0 ? t : 1 - t);
}

/**
 * Plays the glow on `ref`'s element. Answers the class the element needs: "is-stepped" where the page
 * is drawn in software (the style sheet then leaves the glow to this hook), else none. Steps are made
 * only while the window is awake and the element is on the screen; play time stands still otherwise,
 * so the glow goes on from where it stopped.
 */
export function useAmbientGlow(ref: RefObject<HTMLElement | null>): string {
  const [stepped] = useState(drawnInSoftware);
  const awake = useWindowAwake();
  const [onScreen, setOnScreen] = useState(false);
  const played = useRef(0);

  useEffect(() => {
    const el = ref.current;
    if (!stepped || !el || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver((entries) => setOnScreen(entries.some((e) => e.isIntersecting)));
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref, stepped]);

  const playing = stepped && awake && onScreen && !prefersReducedMotion();
  useEffect(() => {
    const el = ref.current;
    if (!playing || !el) return;
    const since = performance.now() - played.current;
    let timer = 0;
    const step = () => {
      const elapsed = performance.now() - since;
      played.current = elapsed;
      const at = `${ambientPosition(elapsed).toFixed(2)}%`;
      el.style.backgroundPosition = `${at} ${at}`;
      timer = window.setTimeout(step, AMBIENT_STEP_MS);
    };
    step();
    return () => window.clearTimeout(timer);
  }, [ref, playing]);

  return stepped ? 'is-stepped' : '';
}
