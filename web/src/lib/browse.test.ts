import { afterEach, describe, expect, test, vi } from 'vitest';
import {
  createThrottle,
  cutNotice,
  folderWhole,
  formatScanDate,
  formatScanProgress,
  groupedCount,
  latestVolume,
  normalizeSession,
  readIncludeHidden,
  readSession,
  ringArcs,
  ringParts,
  rowShare,
  scanEndSummary,
  sizeRanks,
  volumeScanDate,
  volumeSideLine,
  indexIncomplete,
  indexOutdated,
  writeSession,
  type Crumb,
} from './browse';
import { resetPreferenceCachesForTests } from './prefs';
import type { ChildRowDto, ScanFinishedEvent, VolumeDto } from './types';

const KEY = 'varnholme.overview.lastSession';

afterEach(() => {
  localStorage.clear();
  resetPreferenceCachesForTests();
  vi.useRealTimers();
});

const root: Crumb = { id: null, name: 'Seagate' };
const A: Crumb = { id: 5, name: 'A' };
const B: Crumb = { id: 12, name: 'B' };
const C: Crumb = { id: 20, name: 'C' };

function stored(value: unknown) {
  localStorage.setItem(KEY, typeof value === 'string' ? value : JSON.stringify(value));
  return readSession();
}

describe('the stored session', () => {
  test.each([
    ['repeated crumbs collapse', [root, A, B, B], 12, [root, A, B]],
    ['a breadcrumb short of the folder ends with it, named after the last crumb', [root, A], 12, [root, { id: 12, name: 'A' }]],
    ['a breadcrumb past the folder is cut after it', [root, A, B, C], 12, [root, A, B]],
    ['the root folder keeps the first crumb only', [root, A], null, [root]],
  ])('%s', (_, breadcrumb, parentId, expected) => {
    expect(stored({ volumeId: 3, parentId, breadcrumb })).toEqual({ volumeId: 3, parentId, breadcrumb: expected });
  });

  test.each([
    ['not JSON', '{oops'],
    ['a volumeId in quotes', { volumeId: '3', parentId: null, breadcrumb: [root] }],
    ['an empty breadcrumb', { volumeId: 3, parentId: null, breadcrumb: [] }],
    ['no breadcrumb', { volumeId: 3, parentId: null }],
  ])('%s restores nothing', (_, value) => {
    expect(stored(value)).toBeNull();
  });

  test('odd crumbs and parent ids are read leniently', () => {
    expect(stored({ volumeId: 3, parentId: 'x', breadcrumb: [{ name: '' }, { id: 'y', name: 7 }] })).toEqual({
      volumeId: 3,
      parentId: null,
      breadcrumb: [{ id: null, name: 'Kök' }],
    });
  });

  test('normalize: an empty breadcrumb becomes the root crumb and parent null', () => {
    expect(normalizeSession({ volumeId: 1, parentId: 4, breadcrumb: [] })).toEqual({
      volumeId: 1,
      parentId: null,
      breadcrumb: [{ id: null, name: 'Kök' }],
    });
    expect(normalizeSession({ volumeId: 1, parentId: 4, breadcrumb: [root, { id: 9, name: '' }] }).breadcrumb).toEqual([
      root,
      { id: 4, name: '…' },
    ]);
  });

  test('written only when it ends at the open folder, and read back', () => {
    writeSession({ volumeId: 2, parentId: 12, breadcrumb: [root, A, B] });
    expect(readSession()).toEqual({ volumeId: 2, parentId: 12, breadcrumb: [root, A, B] });
  });

  test('the hidden-folders switch reads on unless stored "0"', () => {
    expect(readIncludeHidden()).toBe(true);
    localStorage.setItem('varnholme.scan.includeHidden', '0');
    expect(readIncludeHidden()).toBe(false);
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readIncludeHidden()).toBe(true);
  });
});

describe('formatScanProgress', () => {
  test.each([
    ['1234 öğe', 1_048_576, 0, '1.234 öğe · 1,00 MB'],
    ['  ', undefined, undefined, 'Taranıyor…'],
    ['12 entries', 2048, 4096, '12 öğe · 2,00 KB / 4,00 KB'],
    ['12öğe', 0, undefined, '12 öğe · 0 B'],
    ['Dizin boyutları hesaplanıyor', 2048, undefined, 'Dizin boyutları hesaplanıyor · 2,00 KB'],
    ['12 ÖĞE', undefined, undefined, '12 ÖĞE'],
    ['', 2048, undefined, '2,00 KB'],
  ])('%j with %s / %s gives %s', (message, done, total, expected) => {
    expect(formatScanProgress(message, done, total)).toBe(expected);
  });
});

describe('progress throttle', () => {
  test('ten events within 100 ms: the first at once, the tenth 200 ms after it, the rest never', () => {
    vi.useFakeTimers();
    const applied: [number, number][] = [];
    const t = createThrottle<number>(200, (v) => applied.push([v, Date.now()]));
    const start = Date.now();
    for (let i = 1; i <= 10; i++) {
      t.push(i);
      vi.advanceTimersByTime(10);
    }
    vi.advanceTimersByTime(500);
    expect(applied.map(([v, at]) => [v, at - start])).toEqual([
      [1, 0],
      [10, 200],
    ]);
  });

  test('cancel drops the pending value', () => {
    vi.useFakeTimers();
    const applied: number[] = [];
    const t = createThrottle<number>(200, (v) => applied.push(v));
    t.push(1);
    t.push(2);
    t.cancel();
    vi.advanceTimersByTime(1000);
    expect(applied).toEqual([1]);
  });
});

const child = (id: number, size: number, name = `r${id}`): ChildRowDto => ({
  id,
  name,
  is_dir: true,
  size,
  file_count: 1,
  path: name,
});

describe('list and ring figures', () => {
  test('share text and size ranks (ties keep list order)', () => {
    expect(rowShare(1, 3)).toBe('33%');
    expect(rowShare(5, 0)).toBe('0%');
    expect(sizeRanks([child(1, 5), child(2, 9), child(3, 5), child(4, 0)])).toEqual([1, 0, 2, 3]);
  });

  test('seven rows give the five largest and Diğer (2) of size 6', () => {
    const rows = [50, 20, 10, 8, 6, 4, 2].map((s, i) => child(i + 1, s));
    const { parts, total } = ringParts([...rows, child(99, 0)]);
    expect(total).toBe(100);
    expect(parts.map((p) => [p.name, p.size])).toEqual([
      ['r1', 50],
      ['r2', 20],
      ['r3', 10],
      ['r4', 8],
      ['r5', 6],
      ['Diğer (2)', 6],
    ]);
    expect(parts[5].color).toBe('var(--text-3)');
  });

  test('a top-level name whose data another name carries takes no part of the ring', () => {
    const shared = { ...child(2, 70, 'yedek.iso'), is_dir: false, counted_elsewhere: true };
    const { parts, total } = ringParts([child(1, 30), shared]);
    expect(total).toBe(30);
    expect(parts.map((p) => p.name)).toEqual(['r1']);
    expect(sizeRanks([child(1, 30), shared])).toEqual([0, 1]);
  });

  test('arcs follow each other with a small gap', () => {
    const circumference = 2 * Math.PI * 60;
    const arcs = ringArcs(
      [
        { name: 'a', size: 3, color: 'x' },
        { name: 'b', size: 1, color: 'y' },
      ],
      4,
    );
    expect(arcs[0].offset).toBeCloseTo(0, 9);
    expect(arcs[1].offset).toBeCloseTo(-0.75 * circumference, 9);
    expect(Number(arcs[0].dash.split(' ')[0])).toBeCloseTo(0.75 * circumference - 3, 9);
    expect(ringArcs([{ name: 'a', size: 0, color: 'x' }], 0)[0].dash.startsWith('0 ')).toBe(true);
  });

  test('the latest volume is the indexed one scanned last; none without an index', () => {
    const v = (id: number, last: string | null, has_index = true): VolumeDto => ({
      id,
      root_path: `/v${id}`,
      label: null,
      last_scan_at: last,
      has_index,
    });
    expect(latestVolume([v(1, '2026-01-02 00:00:00'), v(2, '2026-03-01 00:00:00'), v(3, '2027-01-01 00:00:00', false)])?.id).toBe(2);
    expect(latestVolume([v(1, null), v(2, null)])?.id).toBe(1);
    expect(latestVolume([v(1, 'x', false)])).toBeNull();
  });

  test('formatScanDate: missing, unreadable and a real time', () => {
    expect(formatScanDate(null)).toBe('Henüz taranmadı');
    expect(formatScanDate('dün')).toBe('dün');
    expect(formatScanDate('2026-07-20T12:00:00.000Z')).toMatch(/2026/);
  });
});

describe('a folder listed in part', () => {
  const rows = [3, 5].map((size, i) => ({ id: i + 1, name: `r${i}`, is_dir: false, size, file_count: null, path: '' }));

  test('the whole folder comes from the answer, its bytes from the rows only without an aggregate', () => {
    expect(folderWhole(rows, null)).toBeNull();
    expect(folderWhole(rows, { entries: 3001, size: 95_000 })).toEqual({ entries: 3001, size: 95_000 });
    expect(folderWhole(rows, { entries: 3001, size: null })).toEqual({ entries: 3001, size: 8 });
  });

  test('the note counts in Turkish style', () => {
    expect(cutNotice(2500, 3001)).toBe('En büyük 2.500 öğe gösteriliyor (toplam 3.001)');
    expect(cutNotice(2500, 100000)).toBe('En büyük 2.500 öğe gösteriliyor (toplam 100.000)');
  });
});

describe('the banner after a scan', () => {
  const ended = (over: Partial<ScanFinishedEvent>): ScanFinishedEvent => ({
    volume_id: 1,
    cancelled: false,
    files_seen: 200000,
    dirs_seen: 10,
    errors_skipped: 0,
    hidden_skipped: 0,
    message: 'tamam · 200000 dosya · 10 klasör · 0 hata',
    job_id: 'scan-1',
    failed: false,
    index: 'new',
    ...over,
  });
  const full = 'hata: Veri klasörünün diski dolu; yeni tarama indeksi yazılamadı. Önceki tarama indeksi korundu; yer açtıktan sonra yeniden tarayın.';
  test.each([
    ['a finished scan', {}, 'ok', 'tamam · 200000 dosya · 10 klasör · 0 hata', null],
    ['a cancel that kept the index in use', { cancelled: true, message: 'iptal · 200000 dosya · 0 hata', index: 'previous' as const },
      'warn', 'Tarama iptal edildi.', 'Önceki taramanın sonuçları gösteriliyor.'],
    ['a cancelled first scan', { cancelled: true, message: 'iptal · 200000 dosya · 0 hata', index: 'partial' as const },
      'warn', 'Tarama iptal edildi; 200.000 dosya okunmuştu.', 'Boyutlar yalnızca taranan kısmı kapsıyor (eksik). Tamamı için yeniden tarayın.'],
    ['a cancel before any index', { cancelled: true, message: 'iptal · boyut hesabı durduruldu', index: 'none' as const },
      'warn', 'Tarama iptal edildi.', null],
    ['a failure that kept the index', { failed: true, message: 'hata: io: read_dir /x: Permission denied (os error 13)', index: 'previous' as const },
      'warn', 'hata: io: read_dir /x: Permission denied (os error 13)', 'Önceki taramanın sonuçları gösteriliyor.'],
    ['a full disk, which says itself that the index was kept', { failed: true, message: full, index: 'previous' as const }, 'warn', full, null],
    ['a failure from a core that does not say so', { failed: undefined, index: undefined, message: 'hata: x' }, 'warn', 'hata: x', null],
  ])('%s', (_name, over, tone, text, note) => {
    expect(scanEndSummary(ended(over))).toEqual({ tone, text, note });
  });
});

// What a volume's date and sidebar line say comes from the index's own mark of a cut scan; a whole
// index whose last scan time the engine cleared (a change it could not follow) reads as outdated.
test.each([
  ['no index', { has_index: false, last_scan_at: null }, 'Henüz taranmadı', 'İndeks yok'],
  ['a cut scan', { has_index: true, last_scan_at: null, index_complete: false }, 'Tarama yarıda kaldı', 'Eksik indeks'],
  ['a cut scan after a dated one', { has_index: true, last_scan_at: '2026-07-20 08:00:00', index_complete: false }, 'Tarama yarıda kaldı', 'Eksik indeks'],
  ['a whole index changed since', { has_index: true, last_scan_at: null, index_complete: true }, 'Taramadan sonra değişti', 'Güncel değil'],
  ['a whole index', { has_index: true, last_scan_at: '2026-07-20 08:00:00', index_complete: true }, formatScanDate('2026-07-20 08:00:00'), 'short'],
  ['a whole index from a core without the mark', { has_index: true, last_scan_at: '2026-07-20 08:00:00' }, formatScanDate('2026-07-20 08:00:00'), 'short'],
])('%s', (_name, over, date, side) => {
  const v: VolumeDto = { id: 1, root_path: '/a', label: null, ...over };
  expect(volumeScanDate(v)).toBe(date);
  expect(volumeSideLine(v, () => 'short')).toBe(side);
  expect(indexIncomplete(v)).toBe(side === 'Eksik indeks');
  expect(indexOutdated(v)).toBe(side === 'Güncel değil');
});

test.each([
  ['172936 öğe', '172.936 öğe'],
  ['1234öğe', '1.234öğe'],
  ['999 öğe', '999 öğe'],
  ['klasör boyutu hesaplanıyor…', 'klasör boyutu hesaplanıyor…'],
  ['tamam · 120 dosya · 14 klasör · 0 hata', 'tamam · 120 dosya · 14 klasör · 0 hata'],
  ['2024 yılı', '2024 yılı'],
])('the walking count %j reads %j, grouped as the progress row writes it', (message, shown) => {
  expect(groupedCount(message)).toBe(shown);
});
