import { describe, expect, test } from 'vitest';
import type { JobStatus } from '../../lib/types';
import {
  advancePct,
  followHashJob,
  HASH_MAX_FAILED_ROUNDS,
  HASH_POLL_MS,
  shownPct,
  type HashFollowIo,
} from './hashJob';

type Answer = JobStatus | { fail: string };

/** Scripted status answers (the last one repeats) and a record of what the follower did. */
function script(answers: Answer[], reloads: (string | null)[] = [null]) {
  const log: string[] = [];
  let stop = false;
  const io: HashFollowIo = {
    status: async (id) => {
      const a = answers.length > 1 ? answers.shift()! : answers[0];
      log.push(`status ${id}`);
      if ('fail' in a) throw a.fail;
      return a;
    },
    onPct: (pct) => log.push(`pct ${pct}`),
    onFinal: () => log.push('final'),
    reload: async () => {
      const r = reloads.length > 1 ? reloads.shift()! : reloads[0];
      log.push('reload');
      if (r !== null) throw new Error(r);
    },
    stopped: () => stop,
    sleep: async (ms) => {
      log.push(`sleep ${ms}`);
    },
  };
  return { io, log, stopNow: () => (stop = true) };
}

const running = (pct?: number): JobStatus => ({ id: 'h', state: 'running', pct });

describe('following a hash job', () => {
  test('polls every 400 ms; a finished job reloads the groups after its final state', async () => {
    const { io, log } = script([running(10), running(), { id: 'h', state: 'done', pct: 100 }]);
    expect(await followHashJob('h', io)).toEqual({ kind: 'done' });
    expect(log).toEqual([
      'status h', 'pct 10', `sleep ${HASH_POLL_MS}`,
      'status h', `sleep ${HASH_POLL_MS}`,
      'status h', 'pct 100', 'final', 'reload',
    ]);
  });

  test.each([
    { state: { id: 'h', state: 'error' }, end: { kind: 'error', text: 'hash failed' } },
    { state: { id: 'h', state: 'error', error: 'disk gone' }, end: { kind: 'error', text: 'disk gone' } },
    { state: { id: 'h', state: 'cancelled' }, end: { kind: 'cancelled' } },
  ])('a job ending $state.state with $state.error ends without a reload', async ({ state, end }) => {
    const { io, log } = script([state]);
    expect(await followHashJob('h', io)).toEqual(end);
    expect(log).toEqual(['status h', 'final']);
  });

  test('a few failed asks are retried; a success in between starts the count again', async () => {
    const fails = Array.from({ length: HASH_MAX_FAILED_ROUNDS - 1 }, () => ({ fail: 'busy' }));
    const { io, log } = script([...fails, running(), ...fails, { id: 'h', state: 'done' }]);
    expect(await followHashJob('h', io)).toEqual({ kind: 'done' });
    expect(log.filter((l) => l === 'status h')).toHaveLength(2 * HASH_MAX_FAILED_ROUNDS);
  });

  test('a status that fails every time stops the following with its text', async () => {
    const { io, log } = script([{ fail: 'unknown job hash-9' }]);
    expect(await followHashJob('h', io)).toEqual({ kind: 'lost', text: 'unknown job hash-9' });
    expect(log.filter((l) => l === 'status h')).toHaveLength(HASH_MAX_FAILED_ROUNDS);
    expect(log).not.toContain('final');
  });

  test('a failing reload asks again, and gives up after as many failed rounds', async () => {
    const { io, log } = script([{ id: 'h', state: 'done' }], ['no index']);
    expect(await followHashJob('h', io)).toEqual({ kind: 'lost', text: 'no index' });
    expect(log.filter((l) => l === 'reload')).toHaveLength(HASH_MAX_FAILED_ROUNDS);

    const again = script([{ id: 'h', state: 'done' }], ['no index', null]);
    expect(await followHashJob('h', again.io)).toEqual({ kind: 'done' });
    expect(again.log.filter((l) => l === 'reload')).toHaveLength(2);
  });

  test('once stopped, no answer is acted on', async () => {
    const s = script([running(5)]);
    const io = { ...s.io, status: async (id: string) => (s.stopNow(), s.io.status(id)) };
    expect(await followHashJob('h', io)).toEqual({ kind: 'stopped' });
    expect(s.log).toEqual(['status h']);
  });
});

describe('the progress row', () => {
  test.each([
    [null, null],
    [Number.NaN, null],
    [0, 0],
    [8.4, 8],
    // Not "100%" while the last file is still being read.
    [99.9, 99],
    [100, 100],
    [141.6, 100],
    [-3, 0],
  ])('%d is shown as %d in the figure and the bar alike', (pct, shown) => {
    expect(shownPct(pct)).toBe(shown);
  });

  test('a report that arrives late never moves the row back; one without a percentage makes it unknown', () => {
    const seen: (number | null)[] = [];
    let highest = 0;
    // A poll answers 40 while events for 8 and 12 are still on their way, then the run goes on.
    for (const pct of [0, 40, 8, 12, 55, null, 60, 100]) {
      const next = advancePct(highest, pct);
      highest = next.highest;
      seen.push(next.pct);
    }
    expect(seen).toEqual([0, 40, 40, 40, 55, null, 60, 100]);
  });
});
