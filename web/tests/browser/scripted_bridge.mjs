// A stand-in for the desktop shell (mocked: the real window is driven by the end-to-end tests),
// installed into the page before its scripts run.
//
// scriptedBridge(table) answers the page's commands from a table and records every call in
// window.__calls. An entry is {ok: value}, {reject: text}, {hold: true} (answered later by
// window.__release), {by: argKey, map: {value: entry}} or a list of entries used in turn, the
// last one repeating. window.__answer(cmd, entry) changes an answer while the page runs and
// window.__emit(event, payload) delivers a backend event.

import { WAIT_CEILING_MS } from './harness.mjs';

export function scriptedBridge(table) {
  // What the rest of the window asks for, answered quietly.
  const quiet = ['ui_context_set', 'telemetry_screen', 'telemetry_activity', 'plugin:updater|check'];
  const answers = {
    'plugin:app|version': { ok: '0.1.9' },
    ollama_status: { ok: { ok: false, model: '' } },
    query_children: { ok: { rows: [], entries: 0, size: 0 } },
    ...Object.fromEntries(quiet.map((cmd) => [cmd, { ok: null }])),
    ...table,
  };
  const listeners = {};
  window.__calls = [];
  window.__held = [];
  window.__answer = (cmd, entry) => {
    answers[cmd] = entry;
  };
  window.__emit = (event, payload) => (listeners[event] ?? []).forEach((h) => h(payload));
  window.__release = (cmd, entry) => {
    const i = window.__held.findIndex((h) => h.cmd === cmd);
    const [held] = window.__held.splice(i, 1);
    if ('reject' in entry) held.reject(entry.reject);
    else held.resolve(structuredClone(entry.ok));
  };
  const pick = (entry, args) => {
    if (Array.isArray(entry)) return pick(entry.length > 1 ? entry.shift() : entry[0], args);
    if (entry && 'by' in entry) return pick(entry.map[String(args[entry.by])] ?? { reject: 'no answer' }, args);
    return entry;
  };
  window.__VARNHOLME__ = {
    invoke(cmd, args) {
      window.__calls.push([cmd, args]);
      const entry = pick(answers[cmd], args);
      if (!entry) return Promise.reject(`Command ${cmd} not found`);
      if (entry.hold) return new Promise((resolve, reject) => window.__held.push({ cmd, args, resolve, reject }));
      if ('reject' in entry) return Promise.reject(entry.reject);
      return Promise.resolve(structuredClone(entry.ok));
    },
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },
  };
}

/** Page-side helpers over the scripted bridge. */
export function bridgeControls(page) {
  return {
    calls: (cmd) => page.evaluate((c) => window.__calls.filter(([n]) => n === c).map(([, a]) => a), cmd),
    held: (cmd) => page.evaluate((c) => window.__held.filter((h) => h.cmd === c).map((h) => h.args), cmd),
    release: (cmd, entry) => page.evaluate(([c, e]) => window.__release(c, e), [cmd, entry]),
    answer: (cmd, entry) => page.evaluate(([c, e]) => window.__answer(c, e), [cmd, entry]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]),
  };
}

/** Polls until the check holds; fails naming what was awaited. */
export async function until(check, what) {
  // The same ceiling as the page's own waits: on a loaded machine a call can take long to show.
  for (const end = Date.now() + WAIT_CEILING_MS; Date.now() < end; ) {
    if (await check()) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error(`still waiting for ${what}`);
}
