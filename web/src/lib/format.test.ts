import { afterEach, describe, expect, test } from 'vitest';
import { formatSize } from './format';
import { resetPreferenceCachesForTests, setSizeFractionDigits } from './prefs';

afterEach(() => {
  localStorage.clear();
  resetPreferenceCachesForTests();
});

describe('formatSize', () => {
  test.each([
    [0, undefined, '0 B'],
    [-5, undefined, '0 B'],
    ['12', undefined, '0 B'],
    [NaN, undefined, '0 B'],
    [Infinity, undefined, '0 B'],
    [1023, undefined, '1023 B'],
    [1023.4, undefined, '1023 B'],
    [1024, undefined, '1,00 KB'],
    [1536, undefined, '1,50 KB'],
    [1536, 0, '2 KB'],
    // The unit is chosen before rounding.
    [1048575, undefined, '1.024,00 KB'],
    [1048576, undefined, '1,00 MB'],
    [29.08 * 1024 ** 3, undefined, '29,08 GB'],
    [29.08 * 1024 ** 3, 0, '29 GB'],
    [2 ** 50, undefined, '1.024,00 TB'],
    [1536, 9, '1,5000 KB'],
    [1536, -3, '2 KB'],
    [1536, 1.6, '1,50 KB'],
  ])('%s bytes with digits %s → %s', (bytes, digits, expected) => {
    expect(formatSize(bytes, digits)).toBe(expected);
  });

  test('without digits it follows the preference', () => {
    setSizeFractionDigits(3);
    expect(formatSize(1536)).toBe('1,500 KB');
    setSizeFractionDigits(0);
    expect(formatSize(1536)).toBe('2 KB');
  });
});
