import { useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';

export interface VirtualListProps<T> {
  items: readonly T[];
  rowHeight: number;
  overscan?: number;
  className?: string;
  style?: CSSProperties;
  'aria-label'?: string;
  renderRow: (item: T, index: number) => ReactNode;
}

/** Height assumed when the element reports none yet (not laid out, or hidden). */
export const FALLBACK_VIEWPORT_HEIGHT = 400;

export interface VisibleWindow {
  first: number;
  end: number;
  topSpacer: number;
  bottomSpacer: number;
}

/** Which rows to render for a scroll position: the visible ones plus `overscan` each side. */
export function visibleWindow(
  itemCount: number,
  rowHeight: number,
  scrollTop: number,
  viewportHeight: number,
  overscan: number,
): VisibleWindow {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const count = Math.ceil(viewportHeight / rowHeight) + 2 * overscan;
  const end = Math.min(itemCount, first + count);
  return {
    first,
    end,
    topSpacer: first * rowHeight,
    bottomSpacer: Math.max(0, (itemCount - end) * rowHeight),
  };
}

export function VirtualList<T>({
  items,
  rowHeight,
  overscan = 8,
  className,
  style,
  'aria-label': ariaLabel,
  renderRow,
}: VirtualListProps<T>) {
  const ref = useRef<HTMLDivElement>(null);
  const [viewport, setViewport] = useState({ scrollTop: 0, height: FALLBACK_VIEWPORT_HEIGHT });

  const measure = () => {
    const el = ref.current;
    if (!el) return;
    const next = { scrollTop: el.scrollTop, height: el.clientHeight || FALLBACK_VIEWPORT_HEIGHT };
    setViewport((v) => (v.scrollTop === next.scrollTop && v.height === next.height ? v : next));
  };

  useLayoutEffect(() => {
    measure();
    // A list laid out while its screen was hidden measured nothing; it learns its height when shown,
    // and again whenever the window resizes it.
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const win = visibleWindow(items.length, rowHeight, viewport.scrollTop, viewport.height, overscan);
  const rows: ReactNode[] = [];
  for (let i = win.first; i < win.end; i++) rows.push(renderRow(items[i], i));

  return (
    <div
      ref={ref}
      className={className}
      // Scroll anchoring would move the offset whenever the spacers change, so a jump to the end
      // could settle rows short of the last one.
      style={{ ...style, overflow: 'auto', overflowAnchor: 'none' }}
      aria-label={ariaLabel}
      onScroll={measure}
    >
      {/* The fixed height keeps the scroll extent constant while the spacers change: Chromium can lay
          out one frame with a freshly changed spacer counted as empty, clamp the offset to the rows'
          height and so throw a list scrolled to its end back near the top. */}
      <div style={{ height: items.length * rowHeight }}>
        <div aria-hidden="true" style={{ height: win.topSpacer }} />
        {rows}
        <div aria-hidden="true" style={{ height: win.bottomSpacer }} />
      </div>
    </div>
  );
}
