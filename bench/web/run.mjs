// Front-end bench: builds bench/web with the front end's own Vite and packages, serves it on
// loopback and measures it in Debian's Chromium. Prints one JSON line. Not a test.
//   node bench/web/run.mjs

import { createRequire } from 'node:module';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', 'web');
const require = createRequire(join(web, 'package.json'));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { build } = await load('vite');
const react = (await load('@vitejs/plugin-react')).default;
const playwright = await load('playwright-core');
const chromium = playwright.chromium ?? playwright.default.chromium;

const modules = join(web, 'node_modules');
const out = mkdtempSync(join(tmpdir(), 'varnholme-web-bench-'));
await build({
  root: here,
  logLevel: 'warn',
  configFile: false,
  plugins: [react()],
  define: { __APP_VERSION__: '"bench"', __SHELL_PLATFORM__: '""' },
  resolve: { alias: [{ find: /^(react|react-dom|lucide-react)(\/.*)?$/, replacement: `${modules}/$1$2` }] },
  build: { outDir: out, emptyOutDir: true, target: 'es2022' },
});

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };
const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  const file = join(out, path === '/' ? 'index.html' : path);
  if (!file.startsWith(out) || !existsSync(file)) return void res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
  res.end(readFileSync(file));
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--no-first-run', '--disable-background-networking', '--disable-sync'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => window.__result !== undefined, null, { timeout: 120_000 });
  console.log(JSON.stringify(await page.evaluate(() => window.__result)));
} finally {
  await browser.close();
  server.close();
}
