// The conversation of the chat panel: entries, the running turn and its live progress, stop and
// clear, and the draft dialog. Every send, stop and clear takes a new request number, and an
// answer is used only while its number is the newest; the event handler reads the busy flag, the
// session and the turn's gate through references, so late events change nothing.

import { useCallback, useEffect, useRef, useState } from 'react';
import * as api from '../../lib/api';
import { errorText } from '../../lib/useCommand';
import type { ActionDto, ChatProgressDto } from '../../lib/types';
import {
  chatTexts,
  entryId,
  isApprovalText,
  judgeProgress,
  latestDraftId,
  newSessionId,
  type ChatEntry,
  type TurnView,
} from './chatLogic';

export interface LiveState {
  phase: string;
  message: string;
  toolName?: string;
}

export interface DraftDialog {
  id: string;
  actions: ActionDto[];
}

export function useChatSession() {
  const [entries, setEntries] = useState<ChatEntry[]>([]);
  const [busy, setBusyState] = useState(false);
  const [live, setLive] = useState<LiveState | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState<DraftDialog | null>(null);
  const [applying, setApplying] = useState(false);
  const entriesRef = useRef(entries);
  entriesRef.current = entries;
  const request = useRef(0);
  const turn = useRef<TurnView>({ busy: false, sessionId: null, opened: false, staleCancels: 0 });

  const setBusy = useCallback((b: boolean) => {
    turn.current.busy = b;
    setBusyState(b);
  }, []);
  const append = useCallback((...add: ChatEntry[]) => setEntries((list) => [...list, ...add]), []);

  useEffect(() => {
    let ended = false;
    let unlisten: (() => void) | undefined;
    const onEvent = (e: ChatProgressDto) => {
      const t = turn.current;
      switch (judgeProgress(t, e)) {
        case 'stale-cancel':
          t.staleCancels -= 1;
          return;
        case 'end':
          setBusy(false);
          setLive(null);
          return;
        case 'open':
          t.opened = true;
          break;
        case 'apply':
          break;
        default:
          return;
      }
      if (t.sessionId === null && e.session_id) t.sessionId = e.session_id;
      setLive({ phase: e.phase, message: e.message ?? '', toolName: e.tool_name ?? undefined });
    };
    api.onChatProgress(onEvent).then(
      (off) => (ended ? off() : (unlisten = off)),
      () => {},
    );
    return () => {
      ended = true;
      unlisten?.();
    };
  }, [setBusy]);

  const openDraft = useCallback(async (id: string) => {
    setError(null);
    try {
      const d = await api.draftGet(id);
      setDraft({ id: d.id, actions: d.actions ?? [] });
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  const send = useCallback(
    async (input: string) => {
      const text = input.trim();
      if (text === '' || turn.current.busy) return false;
      setError(null);
      const user: ChatEntry = { id: entryId('u'), role: 'user', text };
      const pending = latestDraftId(entriesRef.current);
      if (pending && isApprovalText(text)) {
        append(user, { id: entryId('a-draft-ui'), role: 'assistant', text: chatTexts.approvalNote, draftId: pending });
        void openDraft(pending);
        return true;
      }
      append(user);
      setBusy(true);
      turn.current.opened = false;
      setLive({ phase: 'waiting', message: chatTexts.preparing });
      const mine = ++request.current;
      if (turn.current.sessionId === null) turn.current.sessionId = newSessionId();
      try {
        const r = await api.chatSend(turn.current.sessionId, text);
        if (mine !== request.current) return true;
        turn.current.sessionId = r.session_id || turn.current.sessionId;
        append({
          id: entryId('a'),
          role: 'assistant',
          text: r.assistant_text ?? '',
          draftId: r.draft_id ?? undefined,
          toolTrace: r.tool_trace ?? [],
          thinking: r.thinking ?? undefined,
        });
      } catch (e) {
        if (mine !== request.current) return true;
        const msg = errorText(e);
        if (msg.toLowerCase().includes('cancelled')) append({ id: entryId('a-cancel'), role: 'assistant', text: chatTexts.cancelNote });
        else setError(msg);
      }
      setBusy(false);
      setLive(null);
      return true;
    },
    [append, openDraft, setBusy],
  );

  const stop = useCallback(() => {
    request.current += 1;
    const wasBusy = turn.current.busy;
    setBusy(false);
    setLive(null);
    setError(null);
    const session = turn.current.sessionId;
    if (session !== null) {
      if (wasBusy) turn.current.staleCancels += 1;
      api.chatCancel(session).catch(() => {});
    }
    append({ id: entryId('a-stop'), role: 'assistant', text: chatTexts.stopNote });
  }, [append, setBusy]);

  const clear = useCallback(() => {
    request.current += 1;
    setBusy(false);
    setLive(null);
    setError(null);
    setEntries([]);
    const session = turn.current.sessionId;
    turn.current = { busy: false, sessionId: null, opened: false, staleCancels: 0 };
    api.chatClear(session).catch(() => {});
  }, [setBusy]);

  const applyDraft = useCallback(async () => {
    if (!draft) return;
    setApplying(true);
    setError(null);
    try {
      await api.draftApprove(draft.id);
      const report = await api.draftApply(draft.id);
      if (report.ok === false) {
        setError(report.results?.find((r) => !r.ok)?.error || chatTexts.applyFailed);
      } else {
        setDraft(null);
      }
    } catch (e) {
      setError(errorText(e));
    }
    setApplying(false);
  }, [draft]);

  const cancelDraft = useCallback(() => setDraft(null), []);

  return { entries, busy, live, error, draft, applying, send, stop, clear, openDraft, applyDraft, cancelDraft };
}

/** Seconds spent in the "waiting" phase; back to 0 whenever the phase changes or the turn ends. */
export function useWaitSeconds(busy: boolean, live: LiveState | null): number {
  const [seconds, setSeconds] = useState(0);
  const waiting = busy && live?.phase === 'waiting';
  useEffect(() => {
    setSeconds(0);
    if (!waiting) return;
    const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [waiting, live?.phase]);
  return seconds;
}
