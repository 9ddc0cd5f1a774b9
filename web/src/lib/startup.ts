import * as api from './api';
import type { VolumeDto } from './types';

/** How long the first frame waits for the registered folders before it is drawn without them. */
export const STARTUP_WAIT_MS = 250;

let startupVolumes: VolumeDto[] | null = null;

/**
 * Asks for the registered folders before the first render, so the first frame drawn shows them
 * instead of an empty home that a second frame fills (each frame of the whole window costs tens of ms
 * under a software renderer). Never fails and never waits longer than STARTUP_WAIT_MS.
 */
export async function fetchStartupVolumes(): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((done) => {
    timer = setTimeout(() => done(null), STARTUP_WAIT_MS);
  });
  try {
    startupVolumes = await Promise.race([api.volumesList().catch(() => null), late]);
  } finally {
    clearTimeout(timer);
  }
}

/** The folders fetched before the first render, once; null when they did not come in time. */
export function takeStartupVolumes(): VolumeDto[] | null {
  const taken = startupVolumes;
  startupVolumes = null;
  return taken;
}
