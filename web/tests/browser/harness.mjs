// Shared by the browser tests: serves the built page over loopback the way the shell serves it
// (the content security policy with the digest of the inline theme script) and opens it in
// Debian's Chromium. Importing this registers the server and the browser for the test file.

import { after, before } from 'node:test';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

export const dist = resolve(arg('--dist', 'dist'));
export const artifacts = resolve(arg('--artifacts', 'build-artifacts'));
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const indexHtml = readFileSync(join(dist, 'index.html'), 'utf8');
const inline = /<script>([\s\S]*?)<\/script>/.exec(indexHtml);
const digest = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
const policy =
  `default-src 'self'; script-src 'self' ${inline ? digest(inline[1]) : ''}; ` +
  `style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'`;

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

let server;
let base;
let browser;

before(async () => {
  server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const rel = path === '/' ? 'index.html' : normalize(path).replace(/^[/\\]+/, '');
    const file = join(dist, rel);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': types[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  await new Promise((ok) => (server ? server.close(ok) : ok()));
});

/** Generous ceiling for every wait: a loaded CI machine can be slow, and nothing here measures speed. */
export const WAIT_CEILING_MS = 120_000;

/** A fresh page that records policy violations and page errors. */
export async function openPage({
  storage = {},
  init,
  initArg,
  reducedMotion,
  blockBundle = false,
  viewport = { width: 1280, height: 800 },
} = {}) {
  const context = await browser.newContext({ viewport, reducedMotion });
  context.setDefaultTimeout(WAIT_CEILING_MS);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript((entries) => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  if (init) await page.addInitScript(init, initArg);
  if (blockBundle) await page.route('**/assets/app.js', (route) => route.abort());
  await page.goto(`${base}/index.html`);
  return { context, page, problems };
}

/** Resolves after `n` frames of the page have been drawn. */
export const framesPassed = (locator, n) =>
  locator.evaluate(
    (_, k) => new Promise((ok) => {
      const step = (left) => (left === 0 ? ok() : requestAnimationFrame(() => step(left - 1)));
      step(k);
    }),
    n,
  );

/** A windowed list's bottom spacer, its scroll extent and whether it is scrolled to the end. */
export const windowState = (el) => ({
  bottomSpacer: el.firstElementChild.lastElementChild.style.height,
  extent: el.scrollHeight,
  atEnd: el.scrollTop + el.clientHeight >= el.scrollHeight - 1,
});
