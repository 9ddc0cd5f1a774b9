// Values the build fixes (CMake cache variables handed to the front-end build), shared with
// the backend so the page and the desktop core name the same endpoints.

import { hostOf } from './aiSettings';

/** Host of the update manifest; "—" when the build has no updater endpoint. */
export const updateHost: string = __UPDATE_MANIFEST_URL__ !== '' ? hostOf(__UPDATE_MANIFEST_URL__) : '—';
