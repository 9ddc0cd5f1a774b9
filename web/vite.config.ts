import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));

// Stable asset names: the shell embeds dist/ and hashes the scripts itself, so content
// hashes in file names would only churn the embedded table.
export default defineConfig({
  plugins: [react()],
  base: '/',
  define: {
    __APP_VERSION__: JSON.stringify(pkg.version),
    // Set only when the development server is started by the desktop shell.
    __SHELL_PLATFORM__: JSON.stringify(process.env.VARNHOLME_SHELL_PLATFORM ?? ''),
    // Endpoints fixed by the build (CMake passes its cache values); the backend uses the same.
    __NIM_BASE_URL__: JSON.stringify(process.env.VARNHOLME_NIM_BASE_URL || 'https://integrate.api.nvidia.com/v1'),
    __UPDATE_MANIFEST_URL__: JSON.stringify(process.env.VARNHOLME_UPDATE_MANIFEST_URL ?? ''),
  },
  server: { host: '127.0.0.1', port: 4370, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    // Keep the colour tokens exactly as written (the minifier turns .84 alpha into hex).
    cssMinify: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/app.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/app.css' : 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // A ceiling, not a measurement: a loaded build machine renders the first test of a file slowly.
    testTimeout: 60_000,
  },
});
