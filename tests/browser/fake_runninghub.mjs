// The fake RunningHub OpenAPI (tests/fakes) as a process of its own, for
// browser tests: start_fake_runninghub() runs build/tests/bin/fake_runninghub
// and scripts it through its "/__fake/" control routes. Point the program's
// RunningHub base address at `url`.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { build_dir } from './program.mjs';

export async function start_fake_runninghub() {
  const exe = path.join(build_dir(), 'tests', 'bin', 'fake_runninghub');
  const child = spawn(exe, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk.toString('utf8');
      const m = text.match(/PORT (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`fake_runninghub ended (${code}) before listening`)));
  });
  const url = `http://127.0.0.1:${port}`;

  async function control(method, route, body) {
    const res = await fetch(`${url}/__fake/${route}`, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const data = await res.json();
    if (!res.ok) throw new Error(`fake ${route}: ${res.status} ${JSON.stringify(data)}`);
    return data;
  }

  return {
    url,
    add_key: (api_key, balance, { revoked = false } = {}) => control('POST', 'keys', { api_key, balance, revoked }),
    revoke_key: (api_key) => control('POST', 'revoke', { api_key }),
    // body: text sent as it is, or a value sent as JSON. once: only the next
    // request of the path, after any replies already queued for it.
    set_reply: (route, status, body, { once = false, content_type } = {}) =>
      control('POST', 'reply', { path: route, status, body, once, ...(content_type ? { content_type } : {}) }),
    set_delay: (route, ms, { once = false } = {}) => control('POST', 'delay', { path: route, ms, once }),
    // The next `count` requests of the path answer HTTP 500 (or, with close,
    // lose their connection); then the path answers normally.
    fail_next: (route, count = 1, { close = false } = {}) => control('POST', 'fail', { path: route, count, close }),
    // Script of the next submitted task: { task_id, statuses: ['QUEUED', ...] or
    // steps: [{ status, percent, queue_ahead, extra }], failure_message,
    // consume_coins, outputs, submit_extra }.
    next_task: (script) => control('POST', 'tasks', script),
    tasks: () => control('GET', 'tasks'),
    requests: (route = '') => control('GET', `requests?path=${encodeURIComponent(route)}`),
    // Back to a fresh fake: no keys, tasks, uploads, scripts or records.
    reset: () => control('POST', 'reset', {}),
    stop: async () => {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    },
  };
}
