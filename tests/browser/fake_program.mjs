// A fake outside service of tests/fakes run as a process of its own, for
// browser tests: start_fake_program('fake_admin_server') starts
// build/tests/bin/<name>, waits for its "PORT <n>" line, and answers its
// address, the lines it printed before that one as { NAME: value } (banner),
// a caller of its "/__fake/" control routes, and stop().
import { spawn } from 'node:child_process';
import path from 'node:path';
import { build_dir } from './program.mjs';

export async function start_fake_program(name) {
  const exe = path.join(build_dir(), 'tests', 'bin', name);
  const child = spawn(exe, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      text += chunk.toString('utf8');
      const m = text.match(/^PORT (\d+)$/m);
      if (m) resolve(Number(m[1]));
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${name} ended (${code}) before listening`)));
  });
  const url = `http://127.0.0.1:${port}`;
  const banner = {};
  for (const line of text.split('\n')) {
    const m = line.match(/^([A-Z_]+) (.*)$/);
    if (m) banner[m[1]] = m[2];
  }

  async function control(method, route, body) {
    const res = await fetch(`${url}/__fake/${route}`, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const data = await res.json();
    if (!res.ok) throw new Error(`${name} ${route}: ${res.status} ${JSON.stringify(data)}`);
    return data;
  }

  async function stop() {
    if (child.exitCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await ended;
  }

  return { url, banner, control, stop };
}
