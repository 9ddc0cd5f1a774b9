/// <reference types="vite/client" />

declare const __APP_VERSION__: string;
declare const __SHELL_PLATFORM__: string;
