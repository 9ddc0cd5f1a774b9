import type { ReactNode } from 'react';
import { createPortal } from 'react-dom';

export interface ChatDrawerProps {
  open: boolean;
  pinned: boolean;
  labelledBy?: string;
  children?: ReactNode;
}

/**
 * The chat drawer's frame: a column of the shell's grid when pinned, a panel floating over
 * the page otherwise, nothing when closed. The chat panel keeps its state above this frame,
 * so closing, pinning and unpinning lose nothing.
 */
export function ChatDrawer({ open, pinned, labelledBy, children }: ChatDrawerProps) {
  if (!open) return null;
  const drawer = (
    <aside
      id="varnholme-chat-panel"
      aria-labelledby={labelledBy}
      className={`chat-drawer glass-rim${pinned ? ' is-pinned' : ' is-floating'}`}
    >
      {children}
    </aside>
  );
  return pinned ? drawer : createPortal(drawer, document.body);
}
