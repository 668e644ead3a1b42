// The fake administration server (tests/fakes) as a process of its own, for
// browser tests: start_fake_admin() runs build/tests/bin/fake_admin_server and
// scripts it through its "/__fake/" control routes.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { build_dir } from './program.mjs';

export async function start_fake_admin() {
  const exe = path.join(build_dir(), 'tests', 'bin', 'fake_admin_server');
  const child = spawn(exe, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk.toString('utf8');
      const m = text.match(/PORT (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`fake_admin_server ended (${code}) before listening`)));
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
    add_account: (account, password, { status = 'active', email = '' } = {}) =>
      control('POST', 'accounts', { account, password, status, email }),
    last_code: async (email) => (await control('GET', `codes?email=${encodeURIComponent(email)}`)).code,
    // mode: 'normal', 'refusing', 'non_json' or 'silent'; path '' for every path.
    set_mode: (mode, route = '') => control('POST', 'mode', { mode, path: route }),
    reset_scripts: () => control('POST', 'reset_scripts', {}),
    requests: (route = '') => control('GET', `requests?path=${encodeURIComponent(route)}`),
    stop: async () => {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    },
  };
}
