import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { ArrowUp, Eraser, Pin, PinOff, Square, X } from 'lucide-react';
import * as api from '../../lib/api';
import { DRAG_REGION_ATTRIBUTE } from '../../lib/dragRegions';
import { inTurkish } from '../../lib/engineTexts';
import { DraftConfirmModal } from '../DraftConfirmModal';
import { ChatDrawer } from '../ChatDrawer';
import { ChatCanvas } from './ChatCanvas';
import { Bubble, LiveProgress } from './ChatParts';
import { loadMarkdownRenderer } from './MarkdownView';
import { canvasTitle, chatTexts } from './chatLogic';
import { useChatSession, useWaitSeconds } from './useChatSession';
import './ChatPanel.css';

export interface ChatPanelProps {
  open: boolean;
  pinned: boolean;
  onOpenChange: (open: boolean) => void;
  onPinnedChange: (pinned: boolean) => void;
}

interface AiProbe {
  ok: boolean | null;
  model: string;
  host: string;
}

/** Asks for the assistant's status each time the drawer opens; a late answer is dropped. */
function useAiProbe(open: boolean): AiProbe {
  const [probe, setProbe] = useState<AiProbe>({ ok: null, model: '', host: '' });
  useEffect(() => {
    if (!open) return;
    let ended = false;
    api.ollamaStatus().then(
      (s) => !ended && setProbe({ ok: Boolean(s.ok), model: s.model ?? '', host: s.host ?? '' }),
      () => !ended && setProbe((p) => ({ ...p, ok: false, model: '' })),
    );
    return () => {
      ended = true;
    };
  }, [open]);
  return probe;
}

function StatusLine({ ai }: { ai: AiProbe }) {
  if (ai.ok === null)
    return (
      <span className="chat-status">
        <i className="chat-dot" /> AI…
      </span>
    );
  if (!ai.ok)
    return (
      <span className="chat-status is-down">
        <i className="chat-dot" /> AI kapalı — Ayarlar
      </span>
    );
  return (
    <span className="chat-status is-ok" title={ai.host || undefined}>
      <i className="chat-dot" />
      <span className="chat-status-text">
        AI · {ai.model}
        {ai.host ? ` · ${ai.host}` : ''}
      </span>
    </span>
  );
}

/** The assistant's chat, mounted for the application's life inside the shell's drawer. */
export function ChatPanel({ open, pinned, onOpenChange, onPinnedChange }: ChatPanelProps) {
  const chat = useChatSession();
  const ai = useAiProbe(open);
  const waitSeconds = useWaitSeconds(chat.busy, chat.live);
  const [input, setInput] = useState('');
  const [canvas, setCanvas] = useState<{ title: string; markdown: string } | null>(null);
  const list = useRef<HTMLDivElement>(null);

  // The renderer is not in the start-up bundle; opening the drawer fetches it before any answer.
  useEffect(() => {
    if (open) loadMarkdownRenderer().catch(() => {});
  }, [open]);

  useLayoutEffect(() => {
    if (!open) return;
    const toEnd = () => {
      const el = list.current;
      if (el) el.scrollTop = el.scrollHeight;
    };
    toEnd();
    const frame = requestAnimationFrame(toEnd);
    return () => cancelAnimationFrame(frame);
  }, [chat.entries, chat.live, open]);

  const submit = () => {
    if (input.trim() === '' || chat.busy) return;
    setInput('');
    void chat.send(input);
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    }
  };
  const clear = () => {
    chat.clear();
    setCanvas(null);
  };
  const togglePin = () => {
    onPinnedChange(!pinned);
    if (!pinned && !open) onOpenChange(true);
  };

  return (
    <>
      <ChatDrawer open={open} pinned={pinned} labelledBy="varnholme-chat-title">
        <header className="chat-head" {...{ [DRAG_REGION_ATTRIBUTE]: '' }}>
          <div className="chat-head-text">
            <h2 id="varnholme-chat-title">{chatTexts.title}</h2>
            <StatusLine ai={ai} />
          </div>
          <button
            type="button"
            className="btn btn-sm btn-ghost chat-clear"
            title="Sohbet geçmişini temizle"
            disabled={chat.entries.length === 0 && !chat.busy}
            onClick={clear}
          >
            <Eraser size={13} strokeWidth={1.75} aria-hidden />
            <span className="chat-label">Temizle</span>
          </button>
          <button
            type="button"
            className={`icon-btn${pinned ? ' is-on' : ''}`}
            aria-pressed={pinned}
            aria-label={pinned ? 'Sabitlemeyi kaldır' : 'Layouta sabitle'}
            title={pinned ? 'Sabitlemeyi kaldır' : 'Layouta sabitle'}
            onClick={togglePin}
          >
            {pinned ? <PinOff size={15} strokeWidth={1.75} aria-hidden /> : <Pin size={15} strokeWidth={1.75} aria-hidden />}
          </button>
          <button type="button" className="icon-btn" aria-label="Kapat" title="Kapat" onClick={() => onOpenChange(false)}>
            <X size={16} strokeWidth={1.75} aria-hidden />
          </button>
        </header>

        <div ref={list} className="chat-list scroll" role="log" aria-live="polite">
          {chat.entries.length === 0 && !chat.busy && <p className="chat-empty muted">{chatTexts.empty}</p>}
          {chat.entries.map((e) => (
            <Bubble
              key={e.id}
              entry={e}
              onCanvas={(text) => setCanvas({ title: canvasTitle(text), markdown: text })}
              onDraft={(id) => void chat.openDraft(id)}
            />
          ))}
          {chat.busy && chat.live && <LiveProgress live={chat.live} waitSeconds={waitSeconds} />}
        </div>

        {chat.error && (
          <div className="banner banner-err chat-error" role="alert">
            {inTurkish(chat.error)}
          </div>
        )}

        <div className="chat-composer">
          <div className="chat-composer-row">
            <textarea
              className="input chat-input"
              rows={2}
              value={input}
              placeholder={chatTexts.placeholder}
              aria-label="Mesaj"
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={onKey}
            />
            {chat.busy ? (
              <button type="button" className="btn chat-send" onClick={chat.stop}>
                <Square size={12} strokeWidth={1.75} fill="currentColor" aria-hidden />
                <span className="chat-label">Durdur</span>
              </button>
            ) : (
              <button type="button" className="btn btn-primary chat-send" disabled={input.trim() === ''} onClick={submit}>
                <ArrowUp size={14} strokeWidth={1.75} aria-hidden />
                <span className="chat-label">Gönder</span>
              </button>
            )}
          </div>
          <div className="chat-hints dim">
            <span>Enter gönder · Shift+Enter yeni satır</span>
            <span className="chat-hint-2">Taslaklar yalnızca onayla uygulanır</span>
          </div>
        </div>
      </ChatDrawer>

      {canvas && (
        <ChatCanvas title={canvas.title} markdown={canvas.markdown} besideChat={open} onClose={() => setCanvas(null)} />
      )}
      {/* Into the body: above the floating drawer, which lives there too. */}
      {chat.draft &&
        createPortal(
          <DraftConfirmModal
            actions={chat.draft.actions}
            busy={chat.applying}
            onCancel={chat.cancelDraft}
            onConfirm={() => void chat.applyDraft()}
          />,
          document.body,
        )}
    </>
  );
}
