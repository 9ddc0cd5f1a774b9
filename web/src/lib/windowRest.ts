import { useEffect, useState } from 'react';

// Whether anyone is looking at the window. Motion that only decorates (the home's glow, the sheen of a
// hovered button) stops while the window is hidden, minimized or behind another window's focus, so an
// idle app costs next to nothing then.

/** Set on the root element while the window rests (hidden or not focused); styles pause decoration by it. */
export const WINDOW_REST_ATTRIBUTE = 'data-window-rest';

/** True while the page is shown and its window holds the focus. */
export function windowAwake(doc: Document = document): boolean {
  return doc.visibilityState === 'visible' && doc.hasFocus();
}

/**
 * Keeps WINDOW_REST_ATTRIBUTE on the root element in step with the window: WebKit reports a
 * minimized or hidden window through visibilitychange and the window's focus through focus and blur
 * on the window itself. Answers the function that stops watching.
 */
export function installWindowRest(target: Window = window): () => void {
  const doc = target.document;
  const update = () => {
    const root = doc.documentElement;
    if (!root) return;
    if (windowAwake(doc)) root.removeAttribute(WINDOW_REST_ATTRIBUTE);
    else root.setAttribute(WINDOW_REST_ATTRIBUTE, '');
    for (const listener of listeners) listener();
  };
  // Focus moving between the page's own elements also reaches the window's listeners; only the
  // window's own events change anything, and reading the state again is cheap.
  const onWindowFocus = (event: Event) => {
    if (event.target === target || event.target === doc) update();
  };
  target.addEventListener('focus', onWindowFocus);
  target.addEventListener('blur', onWindowFocus);
  doc.addEventListener('visibilitychange', update);
  update();
  return () => {
    target.removeEventListener('focus', onWindowFocus);
    target.removeEventListener('blur', onWindowFocus);
    doc.removeEventListener('visibilitychange', update);
  };
}

const listeners = new Set<() => void>();

/** The window's state as a React value; it follows installWindowRest's updates. */
export function useWindowAwake(): boolean {
  const [awake, setAwake] = useState(() => windowAwake());
  useEffect(() => {
    const listener = () => setAwake(windowAwake());
    listeners.add(listener);
    listener();
    return () => {
      listeners.delete(listener);
    };
  }, []);
  return awake;
}
