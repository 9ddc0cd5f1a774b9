// Runs inside the app's page (as the body of an async function) in the end-to-end test. The test
// puts `const E2E = {...}` with its settings in front.
const out = {};
const bridge = window.__VARNHOLME__;

// Restart once: the process executes itself again and this script runs anew in the new window.
if (E2E.restart) {
  if (localStorage.getItem("varnholme.e2e.restarted") !== "1") {
    localStorage.setItem("varnholme.e2e.restarted", "1");
    await bridge.invoke("plugin:process|restart", {});
    await new Promise(() => {});
  }
  return { restarted: true, version: await bridge.invoke("plugin:app|version", {}) };
}

out.bridge = typeof bridge === "object" && typeof bridge.invoke === "function";
out.theme = document.documentElement.getAttribute("data-theme");
out.violationsAtLoad = window.__e2eViolations.slice();

// The inline script runs only because its digest is in the policy: the same text inserted again runs,
// the text changed by one byte is refused.
const inline = Array.from(document.querySelectorAll("script")).find((s) => !s.src);
out.hasInline = !!inline;
const before = window.__e2eViolations.length;
const add = (text) => {
  const s = document.createElement("script");
  s.textContent = text;
  document.head.appendChild(s);
};
const refused = new Promise((resolve) =>
  document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true }));
if (inline) {
  add(inline.textContent);
  add(inline.textContent + " ");
}
out.changedRefusedBy = await refused;
await new Promise((resolve) => setTimeout(resolve, 0));
out.inlineViolations = window.__e2eViolations.slice(before);

try {
  await fetch("http://127.0.0.1:9/e2e");
  out.remoteFetch = "allowed";
} catch (e) {
  out.remoteFetch = "blocked";
}

const loadImage = (src) =>
  new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve("loaded");
    img.onerror = () => resolve("blocked");
    img.src = src;
  });
out.remoteImage = await loadImage("http://127.0.0.1:9/e2e.png");
out.dataImage = await loadImage(
  "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"/>'));

// Violation reports are queued separately from the load error, so wait for them.
const refusedDirectives = () => window.__e2eViolations.map((v) => v.directive);
for (let i = 0; i < 100; i++) {
  const seen = refusedDirectives();
  if (seen.includes("img-src") && seen.includes("connect-src")) break;
  await new Promise((resolve) => setTimeout(resolve, 50));
}
out.directivesRefused = refusedDirectives();

out.version = await bridge.invoke("plugin:app|version", {});
const rejection = async (cmd, args) => {
  try {
    await bridge.invoke(cmd, args);
    return null;
  } catch (e) {
    return e;
  }
};
out.askRefused = await rejection("plugin:dialog|ask", {});
out.fileUrlRefused = await rejection("plugin:opener|open_url", { url: "file:///etc/passwd" });
out.unknownCommand = await rejection("Core_Version", {});
// Answered from a worker thread through the main loop; no endpoint is built into test builds.
out.updateCheck = await rejection("plugin:updater|check", {});
// A message that does not carry this run's token is not served.
out.tokenless = await window.webkit.messageHandlers.varnholme.postMessage(
  JSON.stringify({ cmd: "plugin:app|version", args: {} }));
out.coreVersion = await bridge.invoke("core_version", {}).catch((e) => "error: " + e);
// A wrong option type answers the boundary's own words, not the JSON library's exception text.
out.dialogBadOption = await rejection("plugin:dialog|open", { options: { directory: "yes" } });
// Nesting is refused before anything parses it, whether the brackets are the whole message or arguments.
out.deepMessage = await window.webkit.messageHandlers.varnholme.postMessage("[".repeat(1000000));
let deep = {};
for (let i = 0; i < 200; i++) deep = { d: deep };
out.deepArgs = await rejection("volume_add", { path: "/tmp", d: deep });

out.pageEvent = await new Promise(async (resolve) => {
  const unlisten = await bridge.listen("e2e-ping", (payload) => {
    unlisten();
    resolve(payload);
  });
  await bridge.invoke("plugin:event|emit", { event: "e2e-ping", payload: { n: 1, text: "ğüş" } });
});

// A real command that starts a job thread, and the real events it sends from that thread.
if (E2E.scanRoot) {
  const volume = await bridge.invoke("volume_add", { path: E2E.scanRoot });
  let finishedWith;
  const finished = new Promise((resolve) => (finishedWith = resolve));
  let progressEvents = 0;
  const stopFinished = await bridge.listen("scan_finished", (payload) => finishedWith(payload));
  const stopProgress = await bridge.listen("job_progress", () => progressEvents++);
  const jobId = await bridge.invoke("scan_start", { volumeId: volume.id });
  const payload = await finished;
  stopFinished();
  stopProgress();
  const top = await bridge.invoke("query_children", { volumeId: volume.id });
  out.scan = { volumeId: volume.id, jobId, payload, progressEvents, top: top.map((r) => r.name).sort() };
}

out.storedBefore = localStorage.getItem("varnholme.e2e");
localStorage.setItem("varnholme.e2e", "kept");
return out;
