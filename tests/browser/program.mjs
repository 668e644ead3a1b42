// The real program and Chromium for browser tests and page screenshots:
// start_server() runs `lumidrel --server-only` from a fresh installed copy of
// the build folder named by LUMIDREL_BUILD_DIR; launch_browser() starts
// Debian's Chromium through playwright-core (never a downloaded browser).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import http from 'node:http';
import { existsSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.LUMIDREL_CHROMIUM || '/usr/bin/chromium';
const READY_TIMEOUT_MS = 15000;
const STOP_TIMEOUT_MS = 5000;
const START_ATTEMPTS = 3;

// What an installed copy holds beside the executable; missing ones are skipped.
const RESOURCE_FOLDERS = ['templates', 'static', 'runninghub_workflows', 'local_upscaler'];
const RESOURCE_FILES = ['updater', 'update_public_key.txt', '使用教程.txt', 'foreground.png'];

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-first-run',
];

export function build_dir() {
  const dir = process.env.LUMIDREL_BUILD_DIR;
  if (!dir) throw new Error('LUMIDREL_BUILD_DIR is not set (the CMake build folder holding lumidrel)');
  if (!existsSync(path.join(dir, 'lumidrel'))) throw new Error(`no lumidrel executable in ${dir}`);
  return path.resolve(dir);
}

export function output_dir() {
  return process.env.LUMIDREL_TEST_OUTPUT || path.join(build_dir(), 'test-output', 'browser');
}

export async function free_port() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The status code of GET url on a connection that is closed afterwards, so
// the probe leaves no idle keep-alive connection behind that the server would
// wait for when it is stopped. Rejects when nothing answers.
function probe_status(url, timeout_ms = 1000) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { agent: false, headers: { Connection: 'close' }, timeout: timeout_ms }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

// Copies the built program into a fresh folder and starts it there.
// options.env adds environment variables (for example fake service addresses).
export async function start_server({ env = {} } = {}) {
  const build = build_dir();
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'lumidrel-browser-'));
  const base = path.join(dir, 'app');
  await fs.mkdir(base);
  await fs.copyFile(path.join(build, 'lumidrel'), path.join(base, 'lumidrel'));
  await fs.chmod(path.join(base, 'lumidrel'), 0o755);
  for (const name of RESOURCE_FOLDERS) {
    if (existsSync(path.join(build, name))) await fs.cp(path.join(build, name), path.join(base, name), { recursive: true });
  }
  for (const name of RESOURCE_FILES) {
    if (existsSync(path.join(build, name))) await fs.cp(path.join(build, name), path.join(base, name));
  }

  // A free port can be taken by another process before the program binds
  // it; the program then ends at once, and another port is tried.
  let last_error;
  for (let attempt = 0; attempt < START_ATTEMPTS; attempt += 1) {
    const program_env = { XDG_DATA_HOME: path.join(dir, 'xdg'), ...env };
    let run = await run_program(base, await free_port(), program_env);
    if (run.ready) {
      const outputs = [];
      const stop = async () => {
        await run.stop();
        await fs.rm(dir, { recursive: true, force: true });
      };
      // halt() stops the program and leaves it stopped until resume() starts
      // it again on the same port (the page's origin, and with it its
      // storage, stays) and the same data; restart() does both.
      let halted = false;
      const halt = async () => {
        await run.stop();
        outputs.push(run.output());
        halted = true;
      };
      const resume = async () => {
        run = await run_program(base, run.port, program_env);
        if (!run.ready) throw run.error;
        halted = false;
      };
      const restart = async () => {
        await halt();
        await resume();
      };
      const output = () => [...outputs, ...(halted ? [] : [run.output()])].join('\n');
      return { baseUrl: run.base_url, base_dir: base, port: run.port, output, stop, restart, halt, resume };
    }
    last_error = run.error;
    if (!run.ended_early) break;
  }
  await fs.rm(dir, { recursive: true, force: true });
  throw last_error;
}

// Starts base/lumidrel --server-only on port and waits for /api/status.
async function run_program(base, port, env) {
  const base_url = `http://127.0.0.1:${port}`;
  const log = [];
  const child = spawn(path.join(base, 'lumidrel'), ['--server-only'], {
    cwd: base,
    env: {
      ...process.env,
      LUMIDREL_PORT: String(port),
      // No test reaches the real administration server; tests that need one
      // pass the address of a fake.
      ADMIN_SERVER_URL: '',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (chunk) => log.push(chunk));
  child.stderr.on('data', (chunk) => log.push(chunk));
  const output = () => Buffer.concat(log).toString('utf8');
  // 'close' comes after the output pipes are drained, so output() is complete.
  let ended = null;
  const closed = new Promise((resolve) => {
    child.once('close', (code, signal) => {
      ended = signal ? `signal ${signal}` : `exit code ${code}`;
      resolve();
    });
  });

  const stop = async () => {
    if (ended) return;
    child.kill('SIGTERM');
    const done = await Promise.race([closed.then(() => true), sleep(STOP_TIMEOUT_MS).then(() => false)]);
    if (!done) {
      child.kill('SIGKILL');
      await closed;
    }
  };

  const deadline = Date.now() + READY_TIMEOUT_MS;
  for (;;) {
    if (ended) {
      return { ready: false, ended_early: true, error: new Error(`lumidrel ended (${ended}) before answering /api/status:\n${output()}`) };
    }
    try {
      const status = await probe_status(`${base_url}/api/status`);
      if (status === 200 || status === 401) return { ready: true, base_url, port, output, stop };
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await stop();
      return { ready: false, ended_early: false, error: new Error(`lumidrel did not answer /api/status within ${READY_TIMEOUT_MS} ms:\n${output()}`) };
    }
    await sleep(50);
  }
}

// A Chromium of its own; playwright gives each launch a fresh, temporary
// profile folder, so no state leaks between runs.
// extra_args: more switches for this browser (for example certificates
// of a fake https service to accept).
export async function launch_browser({ extra_args = [] } = {}) {
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium not found at ${CHROMIUM}`);
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...extra_args] });
}

export async function new_context(browser, { viewport = { width: 1400, height: 900 } } = {}) {
  return browser.newContext({ viewport, locale: 'zh-CN', acceptDownloads: false });
}


// ---- signing in through the page ----------------------------------------------------

// Fills and sends the page's own sign-in form (waiting for it to show).
export async function sign_in(page, account, password, { remember = false } = {}) {
  const form = page.locator('#login-form');
  await form.waitFor({ state: 'visible' });
  await form.locator('input[name="account"]').fill(account);
  await form.locator('input[name="password"]').fill(password);
  if (remember) await form.locator('input[name="remember"]').check();
  await form.locator('button[type="submit"]').click();
}

// Waits until the sign-in layer is gone and the header names account.
export async function expect_signed_in(page, account) {
  await page.locator('#auth-layer').waitFor({ state: 'hidden' });
  await page.waitForFunction((name) => document.getElementById('account-name').textContent === name, account);
}

// Opens the served page and signs account in: the common start of a test
// that works on a signed-in workbench.
export async function open_signed_in(page, server, account, password) {
  await page.goto(server.baseUrl);
  await sign_in(page, account, password);
  await expect_signed_in(page, account);
}
