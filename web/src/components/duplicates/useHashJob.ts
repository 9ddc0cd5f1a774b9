import { useCallback, useEffect, useRef, useState } from 'react';
import * as api from '../../lib/api';
import { errorText, useEndedRef } from '../../lib/useCommand';
import { advancePct, followHashJob } from './hashJob';
import { dupTexts } from './texts';

export interface HashJobEvents {
  /** Loads the groups of the job's volume once the job finished. */
  reload: (volumeId: number) => Promise<unknown>;
  /** True while the volume is still the chosen one. */
  isChosen: (volumeId: number) => boolean;
  onDone: () => void;
  onCancelled: () => void;
  onError: (text: string) => void;
}

interface Job {
  id: string;
  volumeId: number;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * One hash job at a time: started, followed through its progress events and its status polls,
 * cancelled. A finished job reloads its volume's groups; "Hash tamamlandı" is reported only when
 * that volume is still chosen.
 */
export function useHashJob(events: HashJobEvents) {
  const [job, setJob] = useState<Job | null>(null);
  const [pct, setPct] = useState<number | null>(null);
  const [message, setMessage] = useState('');
  const [hashing, setHashing] = useState(false);
  const screenEnded = useEndedRef();
  const highest = useRef(0);
  const takePct = useCallback((value: number | null) => {
    const next = advancePct(highest.current, value);
    highest.current = next.highest;
    setPct(next.pct);
  }, []);
  // The latest callbacks, so following a job does not restart when the screen re-renders.
  const on = useRef(events);
  on.current = events;

  useEffect(() => {
    if (!job) return;
    let ended = false;
    const unlisten = api
      .onJobProgress((event) => {
        if (ended || event.job_id !== job.id) return;
        takePct(event.pct ?? null);
        setMessage(event.message ?? '');
      })
      .catch(() => () => {});
    followHashJob(job.id, {
      status: api.hashStatus,
      onPct: takePct,
      onFinal: () => setHashing(false),
      reload: async () => {
        await on.current.reload(job.volumeId);
      },
      stopped: () => ended || screenEnded.current,
      sleep,
    }).then((end) => {
      if (end.kind === 'stopped' || ended) return;
      if (end.kind === 'done' && on.current.isChosen(job.volumeId)) on.current.onDone();
      if (end.kind === 'cancelled') on.current.onCancelled();
      if (end.kind === 'error' || end.kind === 'lost') {
        setHashing(false);
        on.current.onError(end.text);
      }
      setJob(null);
    });
    return () => {
      ended = true;
      unlisten.then((stop) => stop());
    };
  }, [job, takePct]);

  const start = useCallback(async (volumeId: number, minSize: number) => {
    setHashing(true);
    highest.current = 0;
    setPct(0);
    setMessage(dupTexts.hashStarting);
    try {
      const id = await api.hashStart(volumeId, minSize);
      if (!screenEnded.current) setJob({ id, volumeId });
    } catch (e) {
      if (screenEnded.current) return;
      setHashing(false);
      on.current.onError(errorText(e));
    }
  }, []);

  const cancel = useCallback(async () => {
    if (!job) return;
    try {
      await api.scanCancel(job.id);
      if (!screenEnded.current) setMessage(dupTexts.cancelRequested);
    } catch (e) {
      if (!screenEnded.current) on.current.onError(errorText(e));
    }
  }, [job, takePct]);

  return { hashing, pct, message, start, cancel };
}
