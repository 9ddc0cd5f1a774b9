// The folder browser's pure parts: the stored last session, the scan progress text, the
// progress throttle, and the home screen's figures.

import { formatSize } from './format';
import { readStorage, removeStorage, storageKeys, writeStorage } from './storage';
import { parseUtcTimestamp } from './time';
import { mapColor, type FolderWhole } from './treemap';
import type { ChildRowDto, FolderDto, ScanFinishedEvent, VolumeDto } from './types';

export interface Crumb {
  id: number | null;
  name: string;
}

export interface BrowseSession {
  volumeId: number;
  parentId: number | null;
  breadcrumb: Crumb[];
}

export const ROOT_CRUMB_NAME = 'Kök';

/** Makes the breadcrumb end at parentId, the way the user could have reached it. */
export function normalizeSession(s: BrowseSession): BrowseSession {
  if (s.breadcrumb.length === 0) return { ...s, parentId: null, breadcrumb: [{ id: null, name: ROOT_CRUMB_NAME }] };
  const crumbs: Crumb[] = [];
  for (const c of s.breadcrumb) if (crumbs.length === 0 || crumbs[crumbs.length - 1].id !== c.id) crumbs.push(c);
  const last = crumbs[crumbs.length - 1];
  if (last.id === s.parentId) return { ...s, breadcrumb: crumbs };
  if (s.parentId === null) return { ...s, breadcrumb: crumbs.slice(0, 1) };
  const at = crumbs.findIndex((c) => c.id === s.parentId);
  if (at >= 0) return { ...s, breadcrumb: crumbs.slice(0, at + 1) };
  return { ...s, breadcrumb: [crumbs[0], { id: s.parentId, name: last.name !== '' ? last.name : '…' }] };
}

/** The stored session, or null when absent or unusable. */
export function readSession(): BrowseSession | null {
  const text = readStorage(storageKeys.overviewLastSession);
  if (text === null) return null;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (raw === null || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.volumeId !== 'number' || !Number.isFinite(r.volumeId)) return null;
  if (!Array.isArray(r.breadcrumb) || r.breadcrumb.length === 0) return null;
  const parentId = typeof r.parentId === 'number' ? r.parentId : null;
  const breadcrumb = r.breadcrumb.map((c): Crumb => {
    const o = c !== null && typeof c === 'object' ? (c as Record<string, unknown>) : {};
    const name = typeof o.name === 'string' && o.name !== '' ? o.name : ROOT_CRUMB_NAME;
    return { id: typeof o.id === 'number' ? o.id : null, name };
  });
  return normalizeSession({ volumeId: r.volumeId, parentId, breadcrumb });
}

/** Stores the session when its normalised breadcrumb really ends at the open folder. */
export function writeSession(s: BrowseSession): void {
  const n = normalizeSession(s);
  if (n.breadcrumb[n.breadcrumb.length - 1].id !== n.parentId) return;
  writeStorage(storageKeys.overviewLastSession, JSON.stringify(n));
}

export function clearSession(): void {
  removeStorage(storageKeys.overviewLastSession);
}

export function readIncludeHidden(): boolean {
  return readStorage(storageKeys.scanIncludeHidden) !== '0';
}

export function writeIncludeHidden(on: boolean): void {
  writeStorage(storageKeys.scanIncludeHidden, on ? '1' : '0');
}

const COUNT_MESSAGE = /^(\d+)(?:\s*öğe|\s+entries)/i;

/** A walking count as every other count of the page writes it: "172936 öğe" → "172.936 öğe". */
export function groupedCount(message: string): string {
  return message.replace(/^(\d+)(?=\s*öğe)/i, (n) => Number(n).toLocaleString('tr-TR'));
}

/** The progress line under the bar: count, bytes, or the scanner's own words. */
export function formatScanProgress(
  message: string | null | undefined,
  bytesDone?: number | null,
  bytesTotal?: number | null,
): string {
  let bytes: string | null = null;
  if (bytesDone !== undefined && bytesDone !== null) {
    bytes =
      bytesTotal !== undefined && bytesTotal !== null && bytesTotal > 0
        ? `${formatSize(bytesDone)} / ${formatSize(bytesTotal)}`
        : formatSize(bytesDone);
  }
  const text = typeof message === 'string' ? message : '';
  const m = COUNT_MESSAGE.exec(text);
  if (bytes !== null && m) return `${Number(m[1]).toLocaleString('tr-TR')} öğe · ${bytes}`;
  const trimmed = text.trim();
  if (bytes !== null && trimmed !== '') return `${trimmed} · ${bytes}`;
  return trimmed || bytes || 'Taranıyor…';
}

/**
 * Lets a value through at most once per interval: the first at once, later ones held, the
 * newest pending one delivered when the interval has passed.
 */
export function createThrottle<T>(interval: number, apply: (value: T) => void, now = () => Date.now()) {
  let last = -Infinity;
  let pending: { value: T } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    timer = null;
    if (!pending) return;
    const { value } = pending;
    pending = null;
    last = now();
    apply(value);
  };
  return {
    push(value: T) {
      const wait = last + interval - now();
      if (wait <= 0 && timer === null) {
        last = now();
        apply(value);
        return;
      }
      pending = { value };
      if (timer === null) timer = setTimeout(flush, Math.max(0, wait));
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      pending = null;
    },
  };
}

/**
 * The open folder as a whole, from the answer's figures; null before any answer. A folder without
 * an aggregate (a cancelled scan) counts the bytes of its rows.
 */
export function folderWhole(
  rows: readonly ChildRowDto[],
  folder: Pick<FolderDto, 'entries' | 'size'> | null,
): FolderWhole | null {
  if (folder === null) return null;
  return { entries: folder.entries, size: folder.size ?? rows.reduce((s, r) => s + countedSize(r), 0) };
}

/** The note over a list that shows only a folder's largest entries. */
export function cutNotice(shown: number, entries: number): string {
  return `En büyük ${shown.toLocaleString('tr-TR')} öğe gösteriliyor (toplam ${entries.toLocaleString('tr-TR')})`;
}

/** The bytes a row adds to its folder's total: none for a name whose data is counted under another. */
export function countedSize(row: Pick<ChildRowDto, 'size' | 'counted_elsewhere'>): number {
  return row.counted_elsewhere ? 0 : row.size;
}

/** The marker's tooltip on such a name. */
export const COUNTED_ELSEWHERE_TEXT = 'Bu dosyanın verisi başka bir adıyla sayıldı (sabit bağlantı)';

/** Why the map of a folder that holds only such names (and empty ones) is blank. */
export const ALL_COUNTED_ELSEWHERE_TEXT =
  'Bu klasördeki dosyaların verisi başka adlarıyla sayıldı (sabit bağlantı); burada ek yer kaplamıyor.';

/** The folder has entries, none of them adds a byte, and some are counted under another name. */
export function onlyCountedElsewhere(rows: readonly ChildRowDto[]): boolean {
  return rows.some((r) => r.counted_elsewhere) && rows.every((r) => countedSize(r) === 0);
}

/** FolderList's share text: "37%". */
export function rowShare(size: number, total: number): string {
  return `${total > 0 ? Math.round((size / total) * 100) : 0}%`;
}

/** Palette index of every row by its rank in size order; ties keep list order. */
export function sizeRanks(rows: readonly ChildRowDto[]): number[] {
  const order = rows.map((r, i) => ({ s: countedSize(r), i })).sort((a, b) => b.s - a.s || a.i - b.i);
  const ranks = new Array<number>(rows.length);
  order.forEach((o, rank) => {
    ranks[o.i] = rank;
  });
  return ranks;
}

export function volumeName(v: Pick<VolumeDto, 'label' | 'root_path'>): string {
  return v.label || v.root_path;
}

/** The indexed volume whose last scan sorts last; ties keep list order. */
export function latestVolume(volumes: readonly VolumeDto[]): VolumeDto | null {
  let best: VolumeDto | null = null;
  for (const v of volumes) {
    if (!v.has_index) continue;
    if (best === null || (v.last_scan_at ?? '') > (best.last_scan_at ?? '')) best = v;
  }
  return best;
}

/** "20 Tem 2026 15:00": date medium, time short; the text itself when unreadable. */
export function formatScanDate(text: string | null | undefined): string {
  if (text === null || text === undefined || text === '') return 'Henüz taranmadı';
  const when = parseUtcTimestamp(text);
  if (!when) return text;
  return when.toLocaleString('tr-TR', { dateStyle: 'medium', timeStyle: 'short' });
}

export interface RingPart {
  name: string;
  size: number;
  color: string;
}

export const RING_REST_COLOR = 'var(--text-3)';

/** The five largest top-level rows and, when something is left, "Diğer (n)". */
export function ringParts(rows: readonly ChildRowDto[]): { parts: RingPart[]; total: number } {
  const sorted = rows.filter((r) => countedSize(r) > 0).sort((a, b) => b.size - a.size);
  const total = sorted.reduce((s, r) => s + r.size, 0);
  const parts: RingPart[] = sorted.slice(0, 5).map((r, i) => ({ name: r.name, size: r.size, color: mapColor(i) }));
  const rest = total - parts.reduce((s, p) => s + p.size, 0);
  if (rest > 0) parts.push({ name: `Diğer (${sorted.length - 5})`, size: rest, color: RING_REST_COLOR });
  return { parts, total };
}

export interface RingArc {
  color: string;
  dash: string;
  offset: number;
}

export const RING_RADIUS = 60;

/** Each part's arc: its share of the circle less a small gap, starting where the last ended. */
export function ringArcs(parts: readonly RingPart[], total: number): RingArc[] {
  const circumference = 2 * Math.PI * RING_RADIUS;
  let start = 0;
  return parts.map((p) => {
    const arc = total > 0 ? (p.size / total) * circumference : 0;
    const visible = arc - Math.min(3, 0.3 * arc);
    const out = { color: p.color, dash: `${visible} ${circumference - visible}`, offset: -start };
    start += arc;
    return out;
  });
}

/** The banner after a scan: green only for a scan that finished; a cancel or a failure warns. */
export interface ScanSummary {
  text: string;
  tone: 'ok' | 'warn';
  /** A second sentence: what the folder view shows now. */
  note: string | null;
}

const KEPT_NOTE = 'Önceki taramanın sonuçları gösteriliyor.';

export function scanEndSummary(ev: ScanFinishedEvent): ScanSummary {
  const files = ev.files_seen.toLocaleString('tr-TR');
  if (ev.failed || (!ev.cancelled && ev.message.startsWith('hata: '))) {
    // The job's own text says so when it kept the index (a full disk).
    const kept = ev.index === 'previous' && !ev.message.includes('Önceki tarama indeksi korundu');
    return { text: ev.message || 'Tarama tamamlanamadı', tone: 'warn', note: kept ? KEPT_NOTE : null };
  }
  if (!ev.cancelled) return { text: ev.message || 'Tarama tamamlandı', tone: 'ok', note: null };
  switch (ev.index) {
    case 'previous':
      return { text: 'Tarama iptal edildi.', tone: 'warn', note: KEPT_NOTE };
    case 'partial':
      return {
        text: `Tarama iptal edildi; ${files} dosya okunmuştu.`,
        tone: 'warn',
        note: 'Boyutlar yalnızca taranan kısmı kapsıyor (eksik). Tamamı için yeniden tarayın.',
      };
    case 'none':
      // Stopped before its walk: there is nothing more to say about the folder.
      return { text: 'Tarama iptal edildi.', tone: 'warn', note: null };
    default:
      return { text: ev.message || 'Tarama iptal edildi (kısmi indeks)', tone: 'warn', note: null };
  }
}

/** The mark of a folder whose index a cancelled scan cut short, and what it means. */
export const INCOMPLETE_LABEL = 'eksik';
export const INCOMPLETE_TITLE =
  'Tarama yarıda kaldı: boyutlar yalnızca taranan kısmı kapsıyor. Tamamı için yeniden tarayın.';
/** A folder of a cut-short index with nothing counted below it: the walk may not have reached it. */
export const UNKNOWN_SIZE_TITLE = 'Boyutu bilinmiyor: tarama bu klasöre ulaşmadan durmuş olabilir.';

/** Whether a volume's index is the part of a scan that was cancelled: the index's own mark. */
export function indexIncomplete(v: VolumeDto): boolean {
  return v.has_index && v.index_complete === false;
}

/**
 * A whole index whose volume changed after its scan in a way the index could not follow (a move or a
 * new folder applied while a job held it, or where it could not tell what a scan would find): the
 * engine clears the last scan's time, and the sizes are those from before the change.
 */
export function indexOutdated(v: VolumeDto): boolean {
  return v.has_index && !indexIncomplete(v) && v.last_scan_at === null;
}
export const OUTDATED_LABEL = 'Güncel değil';
export const OUTDATED_TITLE =
  'Boyutlar son değişiklikten önceki taramadan: uygulanan bir taşıma ya da yeni klasör indekse işlenemedi. Güncel boyutlar için yeniden tarayın.';
export const OUTDATED_NOTICE =
  'Boyutlar değişiklikten önceki taramadan: uygulanan bir taşıma ya da yeni klasör indekse işlenemedi.';

/** When the volume was last scanned whole, or that its scan was cut short, or changed since. */
export const INCOMPLETE_SCAN_DATE = 'Tarama yarıda kaldı';
export const OUTDATED_SCAN_DATE = 'Taramadan sonra değişti';
export function volumeScanDate(v: VolumeDto): string {
  if (indexIncomplete(v)) return INCOMPLETE_SCAN_DATE;
  if (indexOutdated(v)) return OUTDATED_SCAN_DATE;
  return formatScanDate(v.last_scan_at);
}

/** The sidebar's short line under a volume's name. */
export function volumeSideLine(v: VolumeDto, shortDate: (text: string | null) => string): string {
  if (!v.has_index) return 'İndeks yok';
  if (indexIncomplete(v)) return 'Eksik indeks';
  if (indexOutdated(v)) return OUTDATED_LABEL;
  return shortDate(v.last_scan_at);
}
