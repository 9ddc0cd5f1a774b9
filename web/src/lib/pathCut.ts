// Cutting a text at its start so that its end stays in view: "…/Arşiv/Tatil 2024". Pure; the caller
// gives the width and a way to measure a text in the font it is drawn with.

export type Measure = (text: string) => number;

/** The longest end of `text` that fits in `width` behind "…"; the whole text when it fits. */
export function cutAtStart(text: string, width: number, measure: Measure): string {
  if (measure(text) <= width) return text;
  const chars = Array.from(text);
  let keep = 0;
  for (let lo = 1, hi = chars.length - 1; lo <= hi; ) {
    const mid = (lo + hi) >> 1;
    if (measure(`…${chars.slice(chars.length - mid).join('')}`) <= width) {
      keep = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return `…${chars.slice(chars.length - keep).join('')}`;
}

/**
 * A path cut at its start where a folder begins ("…/Arşiv/Tatil 2024"), keeping as many folders as
 * fit in `width`; when not even "…/" and the last name fit, as much of the end as fits. The whole
 * path when it fits.
 */
export function cutPathAtStart(path: string, width: number, measure: Measure): string {
  if (measure(path) <= width) return path;
  // A trailing slash stays with the name.
  const end = path.length > 1 && path.endsWith('/') ? path.length - 1 : path.length;
  for (let at = path.indexOf('/', 1); at > 0 && at < end; at = path.indexOf('/', at + 1)) {
    const tail = `…${path.slice(at)}`;
    if (measure(tail) <= width) return tail;
  }
  return cutAtStart(path, width, measure);
}
