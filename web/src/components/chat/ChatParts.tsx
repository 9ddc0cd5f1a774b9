import { useEffect, useRef } from 'react';
import { Brain, Eye, Maximize2, Sparkles, Wrench } from 'lucide-react';
import { appLogo } from '../../lib/logo';
import type { ToolTraceEntry } from '../../lib/types';
import { isCanvasWorthy, type ChatEntry } from './chatLogic';
import { MarkdownView } from './MarkdownView';
import type { LiveState } from './useChatSession';

export function ChatBadge() {
  return (
    <div className="chat-badge">
      <img src={appLogo} width={18} height={18} alt="" />
      <span>Varnholme</span>
    </div>
  );
}

export function ToolTraceList({ trace }: { trace: readonly ToolTraceEntry[] }) {
  return (
    <details className="chat-trace">
      <summary>Araç izi ({trace.length})</summary>
      <ul>
        {trace.map((t, i) => (
          <li key={i} className={t.ok ? undefined : 'is-failed'}>
            {t.ok ? t.summary : `! ${t.summary}`}
          </li>
        ))}
      </ul>
    </details>
  );
}

export interface BubbleProps {
  entry: ChatEntry;
  onCanvas: (text: string) => void;
  onDraft: (id: string) => void;
}

export function Bubble({ entry, onCanvas, onDraft }: BubbleProps) {
  if (entry.role === 'user') {
    return (
      <div className="chat-bubble is-user" data-entry={entry.id}>
        {entry.text}
      </div>
    );
  }
  const canvas = isCanvasWorthy(entry.text);
  return (
    <div className="chat-bubble is-assistant" data-entry={entry.id}>
      <ChatBadge />
      {entry.thinking && (
        <details className="chat-thinking">
          <summary>Düşünce</summary>
          <pre className="mono scroll">{entry.thinking}</pre>
        </details>
      )}
      <MarkdownView source={entry.text} />
      {(canvas || entry.draftId) && (
        <div className="chat-bubble-actions">
          {canvas && (
            <button type="button" className="btn btn-sm" onClick={() => onCanvas(entry.text)}>
              <Maximize2 size={12} strokeWidth={1.75} aria-hidden />
              Canvas
            </button>
          )}
          {entry.draftId && (
            <button type="button" className="btn btn-sm btn-primary" onClick={() => onDraft(entry.draftId!)}>
              <Eye size={12} strokeWidth={1.75} aria-hidden />
              Taslağı incele
            </button>
          )}
        </div>
      )}
      {entry.toolTrace && entry.toolTrace.length > 0 && <ToolTraceList trace={entry.toolTrace} />}
    </div>
  );
}

function Dots() {
  return (
    <span className="chat-dots" aria-hidden="true">
      <i />
      <i />
      <i />
    </span>
  );
}

function liveLabel(live: LiveState) {
  switch (live.phase) {
    case 'tool':
    case 'tool_done':
      return [<Wrench key="i" size={13} strokeWidth={1.75} aria-hidden />, live.toolName ? `Araç · ${live.toolName}` : 'Araç'];
    case 'thinking':
      return [<Brain key="i" size={13} strokeWidth={1.75} aria-hidden />, 'Düşünüyor'];
    case 'stream':
      return [<Sparkles key="i" size={13} strokeWidth={1.75} aria-hidden />, 'Yanıt yazılıyor'];
    case 'waiting':
      return [<Dots key="i" />, 'Model'];
    default:
      return [<Dots key="i" />, 'Durum'];
  }
}

/** The running turn: what the assistant does now, its thinking or its answer as it grows. */
export function LiveProgress({ live, waitSeconds }: { live: LiveState; waitSeconds: number }) {
  const thinking = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const el = thinking.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [live.message]);
  const [icon, label] = liveLabel(live);
  return (
    <div className="chat-live" aria-busy="true">
      <div className="chat-live-label">
        {icon}
        <span>{label}</span>
      </div>
      {live.phase === 'thinking' ? (
        <details className="chat-thinking" open>
          <summary>Düşünce (canlı)</summary>
          <pre ref={thinking} className="mono scroll">
            {live.message}
          </pre>
        </details>
      ) : live.phase === 'stream' ? (
        <MarkdownView source={live.message} streaming />
      ) : (
        <div className="chat-live-text">
          {live.message}
          {live.phase === 'waiting' && waitSeconds >= 3
            ? ` (${waitSeconds}s — bulut API yavaş olabilir; 120s sonra hata döner)`
            : ''}
        </div>
      )}
    </div>
  );
}
