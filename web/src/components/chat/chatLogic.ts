// The chat panel's pure rules: bubble ids, which typed texts count as an approval, which answers
// deserve the reading canvas and what it is titled, and which progress events belong to the
// turn on screen.

import type { ChatProgressDto, ToolTraceEntry } from '../../lib/types';

export interface ChatEntry {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  draftId?: string;
  toolTrace?: ToolTraceEntry[];
  thinking?: string;
}

export const chatTexts = {
  title: 'Sohbet',
  preparing: 'İstek hazırlanıyor…',
  approvalNote:
    'Sohbetten onay uygulanmaz. Taslak penceresini açtım — silme/taşıma yalnızca orada **Onayla** ile yapılır. İstersen aşağıdaki **Taslağı incele** ile de açabilirsin.',
  cancelNote: 'Yanıt iptal edildi.',
  stopNote: 'Yanıt durduruldu.',
  empty:
    'Disk hakkında sor; büyük klasörleri ve yinelenenleri bulmaya yardımcı olur. Silme/taşıma için taslak önerir — onay sizde.',
  placeholder: 'Örn. en büyük klasörler hangileri?',
  applyFailed: 'apply failed',
  defaultCanvasTitle: 'Yanıt',
} as const;

let lastMs = 0;
let sameMs = 0;

/**
 * "{prefix}-{ms}", with "-{n}" added when another id was already made in the same millisecond:
 * a user bubble and its note are often made together, and React keys must not collide.
 */
export function entryId(prefix: string, now: number = Date.now()): string {
  if (now === lastMs) {
    sameMs += 1;
    return `${prefix}-${now}-${sameMs}`;
  }
  lastMs = now;
  sameMs = 0;
  return `${prefix}-${now}`;
}

/** A new session id: a random UUID where the page offers one. */
export function newSessionId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `s-${Date.now()}`;
}

const approval =
  /^(evet[,!]?\s+)?(onaylıyorum|onayladım|onay|kabul|uygula|tamam|ok|okay|confirm(ed)?|approve(d)?)[!.,]*$/iu;

/** A short typed approval ("tamam", "Evet, onaylıyorum!"): answered locally, never sent. */
export function isApprovalText(text: string): boolean {
  const t = text.trim();
  if (t === '' || [...t].length > 80) return false;
  return approval.test(t);
}

/** The draft id of the newest assistant entry that carries one. */
export function latestDraftId(entries: readonly ChatEntry[]): string | undefined {
  for (let i = entries.length - 1; i >= 0; i--) {
    const e = entries[i];
    if (e.role === 'assistant' && e.draftId) return e.draftId;
  }
  return undefined;
}

const tableRow = /^\|.*\|/m;
const tableDelimiter = /\|[-: ]+\|/;
const heading = /^#{1,3}\s+\S/gm;

/** Long or tabular answers get the "Canvas" button. */
export function isCanvasWorthy(text: string): boolean {
  const t = text.trim();
  if (t === '') return false;
  if (tableRow.test(t) && tableDelimiter.test(t)) return true;
  if (t.length < 280) return false;
  const headings = t.match(heading)?.length ?? 0;
  const breaks = t.split('\n').length - 1;
  return headings >= 2 || breaks >= 18;
}

const emphasis = /\*\*|__|`/g;

/**
 * The first level-one heading, else level-two, else the first line of prose; at most 80
 * characters. Table rows are not prose: a table alone is titled "Yanıt".
 */
export function canvasTitle(text: string): string {
  const t = text.trim();
  const lines = t.split('\n');
  const pick =
    lines.find((l) => l.startsWith('# '))?.slice(2) ??
    lines.find((l) => l.startsWith('## '))?.slice(3) ??
    lines.find((l) => l.trim() !== '' && !l.trim().startsWith('|'));
  const title = pick?.replace(emphasis, '').trim() ?? '';
  if (title === '') return chatTexts.defaultCanvasTitle;
  return [...title].slice(0, 80).join('');
}

/** What the panel knows about the turn on screen when a progress event arrives. */
export interface TurnView {
  busy: boolean;
  sessionId: string | null;
  /** The turn's own opening event has arrived; events before it belong to an older turn. */
  opened: boolean;
  /** "cancelled" events still owed by turns this panel stopped in this session. */
  staleCancels: number;
}

export type ProgressVerdict = 'ignore' | 'open' | 'apply' | 'end' | 'stale-cancel';

/**
 * Sorts one progress event. The backend names only the session, so a stopped turn's last events
 * and its closing "cancelled" can arrive while the next turn of the same session runs: the new
 * turn is taken from its opening "waiting" event on, and the "cancelled" events owed by stopped
 * turns are swallowed instead of ending the running one.
 */
export function judgeProgress(turn: TurnView, e: ChatProgressDto): ProgressVerdict {
  if (turn.sessionId !== null && e.session_id && e.session_id !== turn.sessionId) return 'ignore';
  if (e.phase === 'cancelled' && turn.staleCancels > 0) return 'stale-cancel';
  if (!turn.busy) return 'ignore';
  if (e.phase === 'cancelled') return turn.opened ? 'end' : 'ignore';
  if (!turn.opened) return e.phase === 'waiting' && e.message === chatTexts.preparing ? 'open' : 'ignore';
  return 'apply';
}
