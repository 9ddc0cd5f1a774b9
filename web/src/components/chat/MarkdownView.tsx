import { useEffect, useSyncExternalStore, type ComponentType } from 'react';
import { renderIconShortcodes } from './iconShortcodes';

type Body = ComponentType<{ source: string }>;

let body: Body | null = null;
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

/**
 * Loads the Markdown renderer once; every MarkdownView shows plain text until it is there. A failed
 * load is tried again by the next call.
 */
export function loadMarkdownRenderer(): Promise<void> {
  loading ??= import('./MarkdownBody').then(
    (m) => {
      body = m.MarkdownBody;
      for (const l of listeners) l();
    },
    (e: unknown) => {
      loading = null;
      throw e;
    },
  );
  return loading;
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

function useMarkdownBody(): Body | null {
  const loaded = useSyncExternalStore(subscribe, () => body);
  useEffect(() => {
    if (!loaded) loadMarkdownRenderer().catch(() => {});
  }, [loaded]);
  return loaded;
}

export interface MarkdownViewProps {
  source: string | null | undefined;
  className?: string;
  streaming?: boolean;
}

/** GitHub-flavoured Markdown (tables included) with icon shortcodes; a caret while streaming. */
export function MarkdownView({ source, className, streaming = false }: MarkdownViewProps) {
  const Body = useMarkdownBody();
  const text = source ?? '';
  return (
    <div className={`md${className ? ` ${className}` : ''}${streaming ? ' is-streaming' : ''}`}>
      {Body ? <Body source={text} /> : text && <p className="md-plain">{renderIconShortcodes(text, 'plain')}</p>}
      {streaming && <span className="md-caret" aria-hidden="true" />}
    </div>
  );
}
