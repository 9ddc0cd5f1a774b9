import { expect, test } from 'vitest';
import { cutAtStart, cutPathAtStart } from './pathCut';

// One unit a character.
const chars = (t: string) => Array.from(t).length;

test.each<[string, number, string]>([
  ['/home/ayşe/Arşiv/Tatil 2024', 40, '/home/ayşe/Arşiv/Tatil 2024'],
  ['/home/ayşe/Arşiv/Tatil 2024', 26, '…/ayşe/Arşiv/Tatil 2024'],
  ['/home/ayşe/Arşiv/Tatil 2024', 20, '…/Arşiv/Tatil 2024'],
  ['/home/ayşe/Arşiv/Tatil 2024', 12, '…/Tatil 2024'],
  ['/home/ayşe/Arşiv/Tatil 2024', 8, '…il 2024'],
  ['/home/ayşe/Videolar/', 15, '…/Videolar/'],
  ['/home/ayşe/Videolar/', 6, '…olar/'],
  ['Yedekler ve eski arşiv', 10, '…ski arşiv'],
  ['/a', 1, '…'],
])('%j in %i reads %j', (path, width, shown) => {
  const cut = cutPathAtStart(path, width, chars);
  expect(cut).toBe(shown);
  expect(chars(cut)).toBeLessThanOrEqual(Math.max(width, 1));
});

test('a text cut at its start keeps as much of its end as fits', () => {
  expect(cutAtStart('abcdef', 4, chars)).toBe('…def');
  expect(cutAtStart('abcdef', 6, chars)).toBe('abcdef');
  expect(cutAtStart('abcdef', 0, chars)).toBe('…');
});
