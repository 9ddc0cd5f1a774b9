import { createPortal } from 'react-dom';

export interface ChatDrawerProps {
  open: boolean;
  pinned: boolean;
  onOpenChange: (open: boolean) => void;
  onPinnedChange: (pinned: boolean) => void;
}

/**
 * The chat drawer's frame: a column of the shell's grid when pinned, a panel floating over
 * the page otherwise, nothing when closed. The chat panel fills it.
 */
export function ChatDrawer({ open, pinned }: ChatDrawerProps) {
  if (!open) return null;
  const drawer = (
    <aside id="varnholme-chat-panel" className={`chat-drawer glass-rim${pinned ? ' is-pinned' : ' is-floating'}`} />
  );
  return pinned ? drawer : createPortal(drawer, document.body);
}
