import { describe, expect, test } from 'vitest';
import type { ApplyReportDto, DupFileDto, VolumeDto } from '../../lib/types';
import {
  actionsNotDone,
  applyFailureText,
  formatMtime,
  initialVolumeId,
  isVolumeGone,
  keepNewestSelection,
  newestPath,
  selectedTotals,
  takesEveryCopy,
  trashActions,
  volumeOptionText,
  volumeTooltip,
} from './rules';
import { remainingLine } from './texts';

const file = (path: string, mtime: string, size = 100): DupFileDto => ({ node_id: 0, path, mtime, size });

describe('the newest copy stays', () => {
  test.each([
    {
      name: 'the strictly newest is kept, the others chosen in list order',
      mtimes: ['1700000010', '1700000020', '1700000005'],
      chosen: ['/a', '/c'],
      newest: '/b',
    },
    { name: 'equal times keep the first', mtimes: ['5', '5', '5'], chosen: ['/b', '/c'], newest: '/a' },
    { name: 'no times at all keep the first', mtimes: ['', '', ''], chosen: ['/b', '/c'], newest: '/a' },
    { name: 'an unreadable time counts as 0', mtimes: ['abc', '1', 'NaN'], chosen: ['/a', '/c'], newest: '/b' },
    { name: 'a later equal time does not win', mtimes: ['3', '9', '9'], chosen: ['/a', '/c'], newest: '/b' },
    { name: 'one file: nothing chosen, no newest', mtimes: ['1'], chosen: [], newest: null },
    { name: 'no files', mtimes: [], chosen: [], newest: null },
  ])('$name', ({ mtimes, chosen, newest }) => {
    const files = mtimes.map((m, i) => file(`/${'abc'[i]}`, m));
    expect(keepNewestSelection(files)).toEqual(chosen);
    expect(newestPath(files)).toBe(newest);
  });

  test('a path listed twice leaves no single newest', () => {
    const files = [file('/x', '1'), file('/x', '2'), file('/y', '0')];
    expect(keepNewestSelection(files)).toEqual(['/x', '/y']);
    expect(newestPath(files)).toBeNull();
  });
});

describe('formatMtime', () => {
  test.each([
    ['', '—'],
    ['abc', 'abc'],
    ['0', '0'],
    ['-5', '-5'],
    ['Infinity', 'Infinity'],
  ])('%j reads %j', (text, shown) => expect(formatMtime(text)).toBe(shown));

  test('Unix seconds as a Turkish short date and time', () => {
    const want = new Date(1700000000 * 1000).toLocaleString('tr-TR', { dateStyle: 'short', timeStyle: 'short' });
    expect(formatMtime('1700000000')).toBe(want);
    expect(want).toMatch(/^\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}$/);
  });
});

describe('volumes', () => {
  const vol = (id: number, label: string | null, has_index: boolean): VolumeDto => ({
    id,
    root_path: `/v${id}`,
    label,
    last_scan_at: null,
    has_index,
  });

  test('the first volume with an index is chosen at start, else the first, else none', () => {
    expect(initialVolumeId([vol(1, null, false), vol(2, null, true), vol(3, null, true)])).toBe(2);
    expect(initialVolumeId([vol(4, null, false), vol(5, null, false)])).toBe(4);
    expect(initialVolumeId([])).toBeNull();
  });

  test('a root path too long for the drop-down keeps its end, so folders under one parent differ', () => {
    // One unit a character: the drop-down shows 22.
    const fit = { width: 22, measure: (t: string) => Array.from(t).length };
    const under = (name: string, has_index = true): VolumeDto => ({ ...vol(9, null, has_index), root_path: `/home/ayşe/Arşiv/${name}` });
    expect(volumeOptionText(under('Tatil 2023'), fit)).toBe('…/Arşiv/Tatil 2023');
    expect(volumeOptionText(under('Tatil 2024'), fit)).toBe('…/Arşiv/Tatil 2024');
    expect(volumeOptionText(under('Tatil 2024', false), fit)).toBe('…til 2024 (indeks yok)');
    expect(volumeOptionText({ ...vol(1, null, true), root_path: '/kısa/yol' }, fit)).toBe('/kısa/yol');
    expect(volumeOptionText({ ...under('x'), label: 'Fotoğraf arşivinin tamamı ve eski yedekler' }, fit)).toBe(
      'Fotoğraf arşivinin tamamı ve eski yedekler',
    );
  });

  test('option text and tooltip name the label, else the root path', () => {
    expect(volumeOptionText(vol(1, 'Foto', true))).toBe('Foto');
    expect(volumeOptionText(vol(2, null, false))).toBe('/v2 (indeks yok)');
    expect(volumeOptionText(vol(3, '', true))).toBe('/v3');
    expect(volumeTooltip(vol(1, 'Foto', true))).toBe('Foto');
    expect(volumeTooltip(vol(2, null, true))).toBe('/v2');
    expect(volumeTooltip(undefined)).toBe('Klasör seçilmedi');
  });
});

const files = [file('/a', '1', 1048576), file('/b', '2', 1048576), file('/c', '3', 7)];

describe('selection and removal', () => {
  test('totals count only selected files of the current list', () => {
    expect(selectedTotals(files, ['/c', '/a', '/gone'])).toEqual({ bytes: 1048583, count: 2 });
    expect(selectedTotals(files, [])).toEqual({ bytes: 0, count: 0 });
  });

  test('one trash action per selected file, in the order the files were marked', () => {
    expect(trashActions(files, ['/c', '/gone', '/a'])).toEqual([
      { kind: 'trash', path: '/c', bytes: 7 },
      { kind: 'trash', path: '/a', bytes: 1048576 },
    ]);
  });
});

describe('apply reports', () => {
  const report = (results: [ok: boolean, error: string | null][]): ApplyReportDto => ({
    ok: results.every(([ok]) => ok),
    results: results.map(([ok, error], action_index) => ({ action_index, ok, error })),
  });

  test.each<{ name: string; r: [boolean, string | null][]; want: string }>([
    { name: 'the first failed action with a text names it', r: [[true, null], [false, 'E1'], [false, null]], want: 'E1' },
    { name: 'a text after an empty failure still counts', r: [[false, null], [false, 'E2']], want: 'E2' },
    { name: 'no text: the fallback counts the failures', r: [[false, null], [true, null], [false, null]], want: 'apply failed (2/3)' },
  ])('$name', ({ r, want }) => {
    expect(applyFailureText(report(r))).toBe(want);
  });

  test('the actions not done are those without an ok result, in draft order', () => {
    const actions = trashActions(files, ['/a', '/b', '/c']);
    const r = report([[true, null], [false, 'E'], [true, null]]);
    expect(actionsNotDone(actions, r)).toEqual([actions[1]]);
    // An action the report does not mention at all was not done either.
    expect(actionsNotDone(actions, { ok: false, results: [r.results[0]] })).toEqual([actions[1], actions[2]]);
  });

  test('the remaining line names up to five files and counts the rest', () => {
    expect(remainingLine(['/a', '/b'])).toBe('Kalan 2 dosya: /a, /b');
    expect(remainingLine(['1', '2', '3', '4', '5', '6', '7'])).toBe('Kalan 7 dosya: 1, 2, 3, 4, 5 … (+2)');
  });
});

describe('a removal leaves one copy', () => {
  const files = [file('/a', '1'), file('/b', '2'), file('/c', '3')];
  test.each([
    { name: 'every copy but the newest', selection: ['/a', '/b'], every: false },
    { name: 'every copy, in any order', selection: ['/c', '/a', '/b'], every: true },
    { name: 'every copy and a path of another list', selection: ['/a', '/b', '/c', '/z'], every: true },
    { name: 'nothing', selection: [], every: false },
  ])('$name: $every', ({ selection, every }) => {
    expect(takesEveryCopy(files, selection)).toBe(every);
  });

  test('a list of one file left by an earlier removal cannot lose it either', () => {
    expect(takesEveryCopy([file('/only', '1')], ['/only'])).toBe(true);
    expect(takesEveryCopy([], [])).toBe(false);
  });
});

test.each([
  ['not found: volume 1', true],
  ['not found: volume 123', true],
  ['not found: volume root missing: /data', false],
  ['not found: path missing: /data/v1/x', false],
  ['Bu klasör için henüz tarama indeksi yok. Yeniden tara ile oluştur.', false],
])('%j names a volume that is gone: %s', (text, gone) => {
  expect(isVolumeGone(text)).toBe(gone);
});
