import { isShell, windowStartDragging, windowToggleMaximize } from './shell';

/** Attribute that marks an element as a handle that moves the window. */
export const DRAG_REGION_ATTRIBUTE = 'data-drag-region';

/** Props for an empty element that moves the window. */
export const dragRegionProps = { [DRAG_REGION_ATTRIBUTE]: '', 'aria-hidden': true } as const;

/**
 * Presses on a drag region move the window; a double press toggles maximize. Only the
 * region itself counts, not controls placed inside it.
 */
export function installDragRegions(target: Window = window): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0 || !isShell()) return;
    const el = event.target;
    if (!(el instanceof Element) || !el.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
    event.preventDefault();
    const done = event.detail === 2 ? windowToggleMaximize() : windowStartDragging();
    done.catch(() => {});
  };
  target.addEventListener('mousedown', onMouseDown);
  return () => target.removeEventListener('mousedown', onMouseDown);
}
