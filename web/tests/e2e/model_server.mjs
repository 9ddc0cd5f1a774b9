// A scripted OpenAI-style model server on loopback for the window's chat scenarios:
// `GET /v1/models` and `POST /v1/chat/completions`, answered streamed or plain as the request asks.

import { once } from 'node:events';
import { createServer } from 'node:http';

export const MODEL = 'yerel-test-model';
export const REFUSAL = 'Incorrect API key provided: sk-yanl****';

/** The text of the last user message of a chat request. */
export const lastQuestion = (request) => request.messages.filter((m) => m.role === 'user').at(-1)?.content ?? '';

/**
 * Starts the server. `script(toolResults, request)` answers `{ text, calls, pause }` (or a promise of
 * it) for each chat request: `calls` are tool calls ({ name, arguments }); `pause`, a promise, holds a
 * streamed answer after its first half until it settles, so a test can act in the middle of a turn.
 * With `key` only requests carrying that bearer key are served; without it, like a local server that
 * wants none, any key sent is refused. A refusal is a 401 with the text REFUSAL.
 */
export async function startModelServer(script, { key } = {}) {
  const requests = [];
  const accepts = (auth) => (key === undefined ? auth === undefined : auth === `Bearer ${key}`);
  const server = createServer(async (req, res) => {
    let body = '';
    for await (const piece of req) body += piece;
    requests.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? null, body });
    if (!accepts(req.headers.authorization)) {
      res.writeHead(401, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: REFUSAL, type: 'invalid_request_error' } }));
      return;
    }
    if (req.method === 'GET' && req.url === '/v1/models') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: [{ id: MODEL, object: 'model' }] }));
      return;
    }
    if (req.method === 'POST' && req.url === '/v1/chat/completions') {
      const request = JSON.parse(body);
      const toolResults = request.messages.filter((m) => m.role === 'tool').length;
      const answer = await script(toolResults, request);
      const calls = (answer.calls ?? []).map((c, i) => ({
        id: `call_${toolResults}_${i}`,
        type: 'function',
        function: { name: c.name, arguments: JSON.stringify(c.arguments ?? {}) },
      }));
      if (request.stream) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        const event = (delta) => res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta }] })}\n\n`);
        const text = answer.text ?? '';
        const half = Math.floor(text.length / 2);
        if (text !== '') event({ role: 'assistant', content: text.slice(0, half) });
        await answer.pause;
        if (text !== '') event({ content: text.slice(half) });
        if (calls.length > 0) event({ tool_calls: calls.map((c, index) => ({ index, ...c })) });
        res.end('data: [DONE]\n\n');
        return;
      }
      await answer.pause;
      const message = { role: 'assistant', content: answer.text ?? '' };
      if (calls.length > 0) message.tool_calls = calls;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ index: 0, message, finish_reason: 'stop' }] }));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    /** The chat requests so far, their bodies parsed. */
    chats: () => requests.filter((r) => r.url === '/v1/chat/completions').map((r) => ({ ...r, body: JSON.parse(r.body) })),
    close: () => {
      server.closeAllConnections();
      return new Promise((ok) => server.close(ok));
    },
  };
}

/** A promise with its resolver beside it: a latch a test releases. */
export function latch() {
  let release;
  const held = new Promise((ok) => (release = ok));
  return { held, release };
}
