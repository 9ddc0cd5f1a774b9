// Values the build fixes (CMake cache variables handed to the front-end build), shared with
// the backend so the page and the desktop core name the same endpoints.

import { hostOf } from './aiSettings';

/** Host of the update manifest; empty when the build has no updater endpoint. */
export const updateHost: string = __UPDATE_MANIFEST_URL__ !== '' ? hostOf(__UPDATE_MANIFEST_URL__) : '';

/** The update card's closing hint; a build without an update server says so in a sentence of its own. */
export function updateHint(host: string): string {
  if (host === '') return 'Bu derlemede güncelleme sunucusu tanımlı değil; yeni sürümler kontrol edilemez.';
  return `İmzalı sürümler ${host} üzerinden kontrol edilir. Yeni sürüm çıkınca sağ üstteki bildirim zili de uyarır.`;
}
