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
