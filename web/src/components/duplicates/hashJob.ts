// Follows one hash job by asking its status until it ends.

import type { JobStatus } from '../../lib/types';
import { dupTexts } from './texts';
import { errorText } from '../../lib/useCommand';

export const HASH_POLL_MS = 400;
/** Consecutive failed rounds (status or reload) after which the job is no longer followed. */
export const HASH_MAX_FAILED_ROUNDS = 5;

export type HashEnd =
  | { kind: 'done' }
  | { kind: 'cancelled' }
  | { kind: 'error'; text: string }
  | { kind: 'lost'; text: string }
  | { kind: 'stopped' };

export interface HashFollowIo {
  status: (jobId: string) => Promise<JobStatus>;
  /** Called on every status that carries a percentage. */
  onPct: (pct: number) => void;
  /** Called once the job reports a final state, before a finished job's groups are reloaded. */
  onFinal: () => void;
  /** Loads the groups again after the job finished; a rejection counts as a failed round. */
  reload: () => Promise<void>;
  /** True once the follower must stop (another job followed, the screen ended). */
  stopped: () => boolean;
  sleep: (ms: number) => Promise<void>;
}

/**
 * The one percentage the progress row shows, in its figure and its bar alike: whole, rounded down
 * (so "100%" means every file is done) and within 0 to 100. Null while the progress is unknown.
 */
export function shownPct(pct: number | null): number | null {
  if (pct === null || !Number.isFinite(pct)) return null;
  return Math.min(100, Math.max(0, Math.floor(pct)));
}

/**
 * A job's percentage as its reports arrive: events and status polls come by two roads, so an older
 * report can land after a newer one; the row keeps the furthest point reached and never goes back.
 * A report without a percentage makes it unknown until the next one.
 */
export function advancePct(highest: number, pct: number | null): { highest: number; pct: number | null } {
  if (pct === null || !Number.isFinite(pct)) return { highest, pct: null };
  const next = Math.max(highest, pct);
  return { highest: next, pct: next };
}

const FINAL_STATES = new Set(['done', 'cancelled', 'error']);

/**
 * Asks `hash_status` every HASH_POLL_MS until the job ends. A job that can no longer be asked
 * (say the backend forgot it) would otherwise be polled forever: after HASH_MAX_FAILED_ROUNDS
 * failures in a row the follower gives up with the last failure's text ("lost").
 */
export async function followHashJob(jobId: string, io: HashFollowIo): Promise<HashEnd> {
  let failedRounds = 0;
  for (;;) {
    if (io.stopped()) return { kind: 'stopped' };
    let failure: string | null = null;
    try {
      const status = await io.status(jobId);
      if (io.stopped()) return { kind: 'stopped' };
      if (typeof status.pct === 'number') io.onPct(status.pct);
      if (FINAL_STATES.has(status.state)) {
        io.onFinal();
        if (status.state === 'error') return { kind: 'error', text: status.error || dupTexts.hashFailed };
        if (status.state === 'cancelled') return { kind: 'cancelled' };
        await io.reload();
        return io.stopped() ? { kind: 'stopped' } : { kind: 'done' };
      }
      failedRounds = 0;
    } catch (e) {
      failure = errorText(e);
    }
    if (failure !== null) {
      failedRounds += 1;
      if (failedRounds >= HASH_MAX_FAILED_ROUNDS) return io.stopped() ? { kind: 'stopped' } : { kind: 'lost', text: failure };
    }
    await io.sleep(HASH_POLL_MS);
  }
}
