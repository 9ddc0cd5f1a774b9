/// <reference types="vite/client" />

declare const __APP_VERSION__: string;
declare const __SHELL_PLATFORM__: string;
/** The NVIDIA NIM base URL the build was configured with (the backend uses the same). */
declare const __NIM_BASE_URL__: string;
/** The update manifest URL of the build; empty when the updater is off. */
declare const __UPDATE_MANIFEST_URL__: string;
