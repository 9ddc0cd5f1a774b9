import { describe, expect, test } from 'vitest';
import { AMBIENT_PERIOD_MS, ambientPosition, easeInOut } from './ambient';

describe('the stepped glow follows the style sheet animation', () => {
  // cubic-bezier(0.42, 0, 0.58, 1), as the browser computes ease-in-out.
  test.each([
    [0, 0],
    [0.1, 0.019722],
    [0.25, 0.129162],
    [0.5, 0.5],
    [0.75, 0.870838],
    [0.9, 0.980278],
    [1, 1],
  ])('ease-in-out at %f is %f', (t, y) => {
    expect(easeInOut(t)).toBeCloseTo(y, 5);
  });

  // 14 s forth, 14 s back (alternate), then again.
  test.each([
    [0, 0],
    [AMBIENT_PERIOD_MS / 4, 12.9162],
    [AMBIENT_PERIOD_MS / 2, 50],
    [AMBIENT_PERIOD_MS, 100],
    [AMBIENT_PERIOD_MS * 1.25, 87.0838],
    [AMBIENT_PERIOD_MS * 1.5, 50],
    [AMBIENT_PERIOD_MS * 2, 0],
    [AMBIENT_PERIOD_MS * 2.5, 50],
    [-500, 0],
  ])('after %i ms the glow is at %f percent', (ms, at) => {
    expect(ambientPosition(ms)).toBeCloseTo(at, 3);
  });
});
