import { useEffect, useState, type DependencyList } from 'react';

export interface CommandState<T> {
  data: T | undefined;
  error: string | null;
  loading: boolean;
}

/** A rejection as the text a banner shows: the backend's own words for a string. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/**
 * Runs a command whenever `deps` change and keeps its answer, its error text and whether it
 * is still loading. An answer that arrives after the deps changed again or after the
 * component ended is dropped. `run` returning null means there is nothing to load.
 */
export function useCommand<T>(run: () => Promise<T> | null, deps: DependencyList): CommandState<T> {
  const [state, setState] = useState<CommandState<T>>({ data: undefined, error: null, loading: false });
  useEffect(() => {
    let ended = false;
    const pending = run();
    if (pending === null) {
      setState({ data: undefined, error: null, loading: false });
      return;
    }
    setState((s) => ({ ...s, error: null, loading: true }));
    pending.then(
      (data) => !ended && setState({ data, error: null, loading: false }),
      (e) => !ended && setState({ data: undefined, error: errorText(e), loading: false }),
    );
    return () => {
      ended = true;
    };
    // The caller's deps decide when to run again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return state;
}

/** An effect-scoped "ended" mark for hand-written async effects with more than one step. */
export function useEndedRef(): { readonly current: boolean } {
  const [mark] = useState(() => ({ current: false }));
  useEffect(() => {
    mark.current = false;
    return () => {
      mark.current = true;
    };
  }, [mark]);
  return mark;
}
