import { useId } from 'react';
import { createPortal } from 'react-dom';
import { Maximize2, X } from 'lucide-react';
import { MarkdownView } from './MarkdownView';

export interface ChatCanvasProps {
  title: string;
  markdown: string;
  besideChat: boolean;
  onClose: () => void;
}

/** A large reading panel for long or tabular answers, over the page but beside the drawer. */
export function ChatCanvas({ title, markdown, besideChat, onClose }: ChatCanvasProps) {
  const titleId = useId();
  return createPortal(
    <div className={`chat-canvas glass-rim${besideChat ? ' is-beside-chat' : ''}`} role="dialog" aria-labelledby={titleId}>
      <header className="chat-canvas-head">
        <Maximize2 size={15} strokeWidth={1.75} aria-hidden />
        <h2 id={titleId}>{title}</h2>
        <button type="button" className="icon-btn" aria-label="Canvas kapat" title="Kapat" onClick={onClose}>
          <X size={16} strokeWidth={1.75} aria-hidden />
        </button>
      </header>
      <div className="chat-canvas-body scroll">
        <MarkdownView source={markdown} className="md-canvas" />
      </div>
    </div>,
    document.body,
  );
}
