// The duplicates screen's own texts. The desktop's trash stands where the original named the
// macOS file manager; TRASH_OWNER is that one word, shared with the draft dialog.

export const TRASH_OWNER = 'masaüstü';

export const dupTexts = {
  title: 'Yinelenenler',
  noVolumes: 'Klasör yok — Öğeler’den ekle',
  volumeField: 'Klasör',
  noIndexSuffix: ' (indeks yok)',
  noVolumeChosen: 'Klasör seçilmedi',
  minSizeField: 'Min boyut',
  tabItems: 'Tüm Öğeler',
  tabFolders: 'Klasörler',
  hashStart: 'Hash başlat',
  hashCancel: 'Hash iptal',
  hashStarting: 'hash başlıyor…',
  cancelRequested: 'iptal isteniyor…',
  hashDone: 'Hash tamamlandı',
  hashFailed: 'hash failed',
  noIndexBanner: 'Bu klasörde indeks yok. Öğeler sekmesinde tara veya son indeksi aç.',
  figureGroups: 'Grup',
  figureReclaimable: 'Geri kazanılabilir',
  figurePolicy: 'Politika',
  policyText: 'En yeni kopya kalır',
  foldersTitle: 'Klasör görünümü',
  foldersSoon: 'Yakında',
  groupPane: 'Yinelenen gruplar',
  groupList: 'Yinelenen gruplar listesi',
  groupsHead: 'Gruplar',
  groupsLoading: 'Gruplar yükleniyor…',
  noGroups: 'Grup yok. Tarama + Hash çalıştırın.',
  filePane: 'Grup dosyaları',
  fileList: 'Grup dosya listesi',
  chooseGroup: 'Grup seçin',
  policyPill: 'politika: en yeni kalsın',
  colRemove: 'Kaldır',
  colPath: 'Yol',
  colMtime: 'mtime',
  colSize: 'Boyut',
  newestBadge: ' en yeni',
  reclaimCaption: 'geri kazanım',
  trashHint: `Seçilenler ${TRASH_OWNER} Çöp Kutusu’na taşınır`,
  remove: 'Kaldır',
  keepOneCopy: 'Her gruptan en az bir kopya kalmalı.',
  volumeGone: 'Bu klasör artık kayıtlı değil.',
} as const;

export const removeCheckboxName = (path: string) => `Kaldır ${path}`;

export const selectedLine = (size: string, count: number) =>
  `${size} seçili` + (count > 0 ? ` (${count} dosya)` : '');

export const appliedLine = (count: number, size: string) =>
  `${count} işlem uygulandı · ${size} Çöp Kutusu'na`;

const REMAINING_SHOWN = 5;

/** The files a partly failed removal left behind, for the red banner; long lists name the first few. */
export function remainingLine(paths: readonly string[]): string {
  const shown = paths.slice(0, REMAINING_SHOWN).join(', ');
  const more = paths.length > REMAINING_SHOWN ? ` … (+${paths.length - REMAINING_SHOWN})` : '';
  return `Kalan ${paths.length} dosya: ${shown}${more}`;
}
