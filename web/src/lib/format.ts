import { clampSizeFractionDigits, getSizeFractionDigits } from './prefs';

const UNITS = ['KB', 'MB', 'GB', 'TB'] as const;

const formatters = new Map<number, Intl.NumberFormat>();
function formatterFor(digits: number): Intl.NumberFormat {
  let f = formatters.get(digits);
  if (!f) {
    f = new Intl.NumberFormat('tr-TR', { minimumFractionDigits: digits, maximumFractionDigits: digits });
    formatters.set(digits, f);
  }
  return f;
}

/** Binary-unit size text in Turkish number style: 1536 → "1,50 KB". */
export function formatSize(bytes: unknown, digits?: number): string {
  const value = typeof bytes === 'number' && Number.isFinite(bytes) && bytes >= 0 ? bytes : 0;
  if (value < 1024) return `${Math.round(value)} B`;
  const fraction = digits === undefined ? getSizeFractionDigits() : clampSizeFractionDigits(digits);
  // The unit is picked before rounding: 1,048,575 B stays in KB as "1.024,00 KB".
  let quotient = value / 1024;
  let unit = 0;
  while (quotient >= 1024 && unit < UNITS.length - 1) {
    quotient /= 1024;
    unit += 1;
  }
  return `${formatterFor(fraction).format(quotient)} ${UNITS[unit]}`;
}
