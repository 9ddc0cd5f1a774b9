import { describe, expect, test } from 'vitest';
import { parseUtcTimestamp, shortScanDate } from './time';

describe('parseUtcTimestamp', () => {
  test.each([
    ['2026-07-20 12:00:00', '2026-07-20T12:00:00.000Z'],
    ['2026-07-20 23:59:59.5', '2026-07-20T23:59:59.500Z'],
    ['2026-07-20T12:00:00', '2026-07-20T12:00:00.000Z'],
    ['2026-07-20 12:00', '2026-07-20T12:00:00.000Z'],
    ['2026-07-20T12:00:00.000Z', '2026-07-20T12:00:00.000Z'],
    ['2026-07-20T15:00:00+03:00', '2026-07-20T12:00:00.000Z'],
    [' 2026-01-02 03:04:05 ', '2026-01-02T03:04:05.000Z'],
  ])('%s → %s', (text, iso) => {
    expect(parseUtcTimestamp(text)?.toISOString()).toBe(iso);
  });

  test.each([null, undefined, '', 'dün', '2026-13-01 00:00:00', '2026-02-30 00:00:00'])('%j is unreadable', (text) => {
    expect(parseUtcTimestamp(text)).toBeNull();
  });
});

describe('shortScanDate', () => {
  test('day and abbreviated month in Turkish, no year or time', () => {
    const text = shortScanDate('2026-07-20 12:00:00');
    expect(text).toMatch(/^20 Tem/);
    expect(text).not.toMatch(/2026|12:00/);
  });

  test.each([
    [null, 'Henüz taranmadı'],
    ['', 'Henüz taranmadı'],
    ['dün', 'dün'],
  ])('%j → %s', (text, expected) => {
    expect(shortScanDate(text)).toBe(expected);
  });
});
