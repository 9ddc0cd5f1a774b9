// A stand-in for the desktop shell, installed into the page before its scripts run (mocked: the
// real window is driven by the end-to-end tests). It answers the commands the screens use from
// a small in-page backend, records every call in window.__calls, and lets a test emit backend
// events with window.__emit(name, payload).
//
// Folders are given as nested objects ({name: size} for a file, {name: {...}} for a folder).
// A rescan (window.__fake.rescan) numbers every node afresh, as a real rescan does.

export function installFakeShell(config) {
  const fake = {
    version: '0.1.9',
    update: null,
    pick: null,
    ai: { ok: true, model: 'qwen2.5:7b', host: 'http://127.0.0.1:11434' },
    volumes: [],
    trees: {},
    nodes: {},
    generation: {},
    nextJob: 1,
    // Volume ids whose listings wait until released, so a test decides which answer comes first.
    held: {},
    ...config,
  };
  const waiting = [];
  fake.release = (volumeId) => {
    delete fake.held[volumeId];
    for (const w of waiting.splice(0)) w();
  };
  window.__calls = [];
  const handlers = {};

  function index(volumeId) {
    const gen = (fake.generation[volumeId] = (fake.generation[volumeId] ?? 0) + 1);
    let next = gen * 1000 + 1;
    const byParent = new Map();
    const walk = (tree, parentId, prefix) => {
      const rows = [];
      for (const [name, value] of Object.entries(tree)) {
        const id = next++;
        const isDir = typeof value === 'object';
        const path = prefix ? `${prefix}/${name}` : name;
        let size = value;
        let count = null;
        if (isDir) {
          const kids = walk(value, id, path);
          size = kids.reduce((s, r) => s + r.size, 0);
          count = kids.length;
        }
        rows.push({ id, name, is_dir: isDir, size, file_count: count, path });
      }
      byParent.set(parentId, rows);
      return rows;
    };
    walk(fake.trees[volumeId] ?? {}, null, '');
    fake.nodes[volumeId] = byParent;
  }
  for (const v of fake.volumes) if (v.has_index) index(v.id);

  fake.rescan = (volumeId, tree) => {
    if (tree) fake.trees[volumeId] = tree;
    index(volumeId);
    const v = fake.volumes.find((x) => x.id === volumeId);
    if (v) Object.assign(v, { has_index: true, last_scan_at: `2026-08-0${fake.generation[volumeId]}T10:00:00Z` });
  };

  const commands = {
    'plugin:app|version': () => fake.version,
    'plugin:updater|check': () => fake.update,
    'plugin:updater|download_and_install': () => null,
    'plugin:process|restart': () => new Promise(() => {}),
    'plugin:dialog|open': () => fake.pick,
    ollama_status: () => fake.ai,
    volumes_list: () => fake.volumes.map((v) => ({ ...v })),
    volume_add: ({ path }) => {
      const id = Math.max(0, ...fake.volumes.map((v) => v.id)) + 1;
      const label = path.split('/').filter(Boolean).pop() ?? path;
      const v = { id, root_path: path, label, last_scan_at: null, has_index: false };
      fake.volumes.push(v);
      return { ...v };
    },
    volume_remove: ({ id }) => {
      fake.volumes = fake.volumes.filter((v) => v.id !== id);
      return null;
    },
    query_children: ({ volumeId, parentId }) => {
      const answer = () => {
        const rows = fake.nodes[volumeId]?.get(parentId ?? null);
        if (!rows) throw `node ${parentId} not in volume ${volumeId}`;
        return { rows: rows.map((r) => ({ ...r })), entries: rows.length, size: rows.reduce((s, r) => s + r.size, 0) };
      };
      if (!fake.held[volumeId]) return answer();
      return new Promise((ok) => waiting.push(ok)).then(answer);
    },
    scan_start: () => `scan-${fake.nextJob++}`,
    scan_cancel: () => null,
    ui_context_set: () => null,
    telemetry_screen: () => null,
    telemetry_activity: () => null,
    telemetry_update: () => null,
  };

  window.__fake = fake;
  window.__emit = (name, payload) => (handlers[name] ?? []).forEach((h) => h(payload));
  window.__VARNHOLME__ = {
    invoke(cmd, args) {
      window.__calls.push([cmd, args]);
      const run = commands[cmd];
      if (!run) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(run(args ?? {}));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(name, handler) {
      (handlers[name] ??= []).push(handler);
      return Promise.resolve(() => {
        handlers[name] = handlers[name].filter((h) => h !== handler);
      });
    },
  };
}
