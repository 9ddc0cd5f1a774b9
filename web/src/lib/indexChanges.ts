// An applied draft changes the index of its volume under every screen that shows it (the open
// folder's rows and totals, the home ring, the duplicate groups). The page announces each
// application once, whatever screen confirmed it, and each screen asks again for what it shows.
// A screen that is not mounted at that moment reads the generation when it comes back.

import { useEffect, useState } from 'react';

export const INDEX_CHANGED_EVENT = 'varnholme:index-changed';

let generation = 0;

/** How many applications the page has seen; a cache keyed with it is never read across one. */
export function indexGeneration(): number {
  return generation;
}

/** Tells every screen that the disk and the index may have changed. */
export function announceIndexChanged(): void {
  generation += 1;
  if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent(INDEX_CHANGED_EVENT, { detail: generation }));
}

/** Calls `listener` after every application; answers the function that stops it. */
export function onIndexChanged(listener: () => void): () => void {
  const handler = () => listener();
  window.addEventListener(INDEX_CHANGED_EVENT, handler);
  return () => window.removeEventListener(INDEX_CHANGED_EVENT, handler);
}

/** The current generation, re-rendering the component when it grows. */
export function useIndexGeneration(): number {
  const [value, setValue] = useState(indexGeneration);
  useEffect(() => {
    setValue(indexGeneration());
    return onIndexChanged(() => setValue(indexGeneration()));
  }, []);
  return value;
}
