// Timestamps from the index are SQLite datetime texts in UTC ("2026-07-20 12:00:00"), which
// Date.parse would read as local time. Everything that shows one goes through here.

const SQLITE_UTC = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?$/;

/** A Date for a SQLite UTC text or an ISO text with its own zone; null when unreadable. */
export function parseUtcTimestamp(text: string | null | undefined): Date | null {
  if (typeof text !== 'string') return null;
  const t = text.trim();
  if (t === '') return null;
  const m = SQLITE_UTC.exec(t);
  if (m) {
    const [, y, mo, d, h, mi, s = '0', frac = '0'] = m;
    const ms = Math.floor(Number(`0.${frac}`) * 1000);
    const when = new Date(Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s), ms));
    // Date.UTC rolls over impossible dates (month 13, day 32); such a text is unreadable.
    if (when.getUTCMonth() !== Number(mo) - 1 || when.getUTCDate() !== Number(d)) return null;
    return when;
  }
  // Anything else must name its zone; a bare date-time would otherwise count as local.
  if (/T\d{2}:\d{2}/.test(t) && !/(Z|[+-]\d{2}:?\d{2})$/i.test(t)) return null;
  const ms = Date.parse(t);
  return Number.isFinite(ms) ? new Date(ms) : null;
}

/** Short last-scan text for lists: "20 Tem"; the text itself when unreadable. */
export function shortScanDate(text: string | null | undefined): string {
  if (text === null || text === undefined || text === '') return 'Henüz taranmadı';
  const when = parseUtcTimestamp(text);
  if (!when) return text;
  return when.toLocaleDateString('tr-TR', { day: 'numeric', month: 'short' });
}
