// Pure rules of the duplicates screen: which copy stays, how times and outcomes read.

import type { ActionDto, ApplyReportDto, DupFileDto, DupGroupDto, VolumeDto } from '../../lib/types';
import { cutPathAtStart } from '../../lib/pathCut';
import { dupTexts } from './texts';

/** From this many rows on, the group and file lists are windowed. */
export const VIRTUAL_LIST_THRESHOLD = 80;
export const GROUP_ROW_HEIGHT = 56;
export const FILE_ROW_HEIGHT = 40;

export const MIN_SIZE_CHOICES = [
  { label: 'Hepsi', bytes: 0 },
  { label: '1 MB', bytes: 1048576 },
  { label: '10 MB', bytes: 10485760 },
  { label: '100 MB', bytes: 104857600 },
] as const;

function mtimeNumber(text: string): number {
  if (text.trim() === '') return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
}

/**
 * Every path but the newest copy's, in list order. Equal times keep the earlier file, so a list
 * with no usable times keeps its first file. Fewer than two files: nothing to remove.
 */
export function keepNewestSelection(files: readonly DupFileDto[]): string[] {
  if (files.length < 2) return [];
  let newest = 0;
  let newestTime = mtimeNumber(files[0].mtime);
  for (let i = 1; i < files.length; i++) {
    const t = mtimeNumber(files[i].mtime);
    if (t > newestTime) {
      newest = i;
      newestTime = t;
    }
  }
  return files.filter((_, i) => i !== newest).map((f) => f.path);
}

/** The one path keepNewestSelection leaves out; null when it leaves out none or several. */
export function newestPath(files: readonly DupFileDto[]): string | null {
  const chosen = new Set(keepNewestSelection(files));
  const left = files.filter((f) => !chosen.has(f.path));
  return files.length >= 2 && left.length === 1 ? left[0].path : null;
}

const mtimeFormat = new Intl.DateTimeFormat('tr-TR', { dateStyle: 'short', timeStyle: 'short' });

/** Unix seconds as a Turkish short date and time; other texts as they are, "—" for none. */
export function formatMtime(text: string): string {
  const n = Number(text);
  if (!Number.isFinite(n) || n <= 0) return text === '' ? '—' : text;
  try {
    return mtimeFormat.format(new Date(n * 1000));
  } catch {
    return text;
  }
}

/** The volume chosen at start: the first with an index, else the first, else none. */
export function initialVolumeId(volumes: readonly VolumeDto[]): number | null {
  return (volumes.find((v) => v.has_index) ?? volumes[0])?.id ?? null;
}

/**
 * The option's text. Given the width the drop-down shows and a way to measure a text, a root path
 * too long for it loses its start behind "…": folders under one parent differ at their end.
 */
export function volumeOptionText(v: VolumeDto, fit?: { width: number; measure: (text: string) => number }): string {
  const suffix = v.has_index ? '' : dupTexts.noIndexSuffix;
  if (v.label || !fit) return (v.label || v.root_path) + suffix;
  return cutPathAtStart(v.root_path, fit.width - fit.measure(suffix), fit.measure) + suffix;
}

export function volumeTooltip(v: VolumeDto | undefined): string {
  return v?.label || v?.root_path || dupTexts.noVolumeChosen;
}

export function reclaimableTotal(groups: readonly DupGroupDto[]): number {
  return groups.reduce((sum, g) => sum + g.reclaimable, 0);
}

/** Size and count of the files of the current list whose path is selected. */
export function selectedTotals(files: readonly DupFileDto[], selection: readonly string[]) {
  const chosen = new Set(selection);
  let bytes = 0;
  let count = 0;
  for (const f of files) {
    if (!chosen.has(f.path)) continue;
    bytes += f.size;
    count += 1;
  }
  return { bytes, count };
}

/** True when the selection holds every file of the group's list: a removal must leave one copy. */
export function takesEveryCopy(files: readonly DupFileDto[], selection: readonly string[]): boolean {
  const chosen = new Set(selection);
  return files.length > 0 && files.every((f) => chosen.has(f.path));
}

/** The engine's answer for a volume id that is no longer registered ("not found: volume 3"). */
export function isVolumeGone(text: string): boolean {
  return /^not found: volume \d+$/.test(text);
}

/** One trash action per selected path of the current list, in the order the paths were marked. */
export function trashActions(files: readonly DupFileDto[], selection: readonly string[]): ActionDto[] {
  const byPath = new Map(files.map((f) => [f.path, f]));
  const actions: ActionDto[] = [];
  for (const path of selection) {
    const f = byPath.get(path);
    if (f) actions.push({ kind: 'trash', path, bytes: f.size });
  }
  return actions;
}

/** The report's failure text: the first failed action's error, else the count of failures. */
export function applyFailureText(report: ApplyReportDto): string {
  const failed = report.results.filter((r) => !r.ok);
  const withText = failed.find((r) => r.error);
  if (withText?.error) return withText.error;
  return `apply failed (${failed.length}/${report.results.length})`;
}

/** The actions of the draft that the report does not record as done, in draft order. */
export function actionsNotDone(actions: readonly ActionDto[], report: ApplyReportDto): ActionDto[] {
  const done = new Set(report.results.filter((r) => r.ok).map((r) => r.action_index));
  return actions.filter((_, i) => !done.has(i));
}

export function trashBytes(actions: readonly ActionDto[]): number {
  return actions.reduce((sum, a) => sum + (a.kind === 'trash' ? a.bytes : 0), 0);
}
