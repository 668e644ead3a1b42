// Browser test harness: runs the real `lumidrel --server-only` from a fresh
// installed copy and drives Debian's Chromium through playwright-core.
//
//   import { browser_test } from './harness.mjs';
//   browser_test('what it checks', async ({ page, server }) => { ... });
//
// The build folder comes from LUMIDREL_BUILD_DIR (ctest sets it). When a test
// fails, a screenshot of its page is saved under <build>/test-output/browser/
// (or LUMIDREL_TEST_OUTPUT) and its path printed.
import { after, test } from 'node:test';
import fs from 'node:fs/promises';
import path from 'node:path';
import { launch_browser, new_context, output_dir, start_server } from './program.mjs';

export {
  build_dir, expect_signed_in, free_port, launch_browser, new_context, open_signed_in, output_dir, sign_in, start_server,
} from './program.mjs';

// One browser per test file, started on first use and closed when the file's
// tests are done; every test gets a new context (cookies, storage) in it.
let shared_browser = null;
let browser_args = [];
function browser_for_file() {
  if (!shared_browser) shared_browser = launch_browser({ extra_args: browser_args });
  return shared_browser;
}

// More Chromium switches for this file's browser; call before the first test.
export function set_browser_args(args) {
  if (shared_browser) throw new Error('set_browser_args() comes before the first test of the file');
  browser_args = [...args];
}
after(async () => {
  if (shared_browser) await (await shared_browser).close().catch(() => {});
});

function safe_name(text) {
  return text.replace(/[^\p{L}\p{N}_-]+/gu, '-').replace(/^-+|-+$/g, '').slice(0, 80) || 'test';
}

// Saves a screenshot of page for a failed test and prints where it went.
export async function save_failure_screenshot(page, test_name) {
  try {
    const dir = output_dir();
    await fs.mkdir(dir, { recursive: true });
    const file = path.join(dir, `${safe_name(test_name)}-${Date.now()}.png`);
    await page.screenshot({ path: file, fullPage: true, timeout: 5000 });
    console.error(`# screenshot of the failed test: ${file}`);
    return file;
  } catch (err) {
    console.error(`# could not save a screenshot: ${err.message}`);
    return null;
  }
}

// One test with its own server, browser context and page. fn receives
// {page, context, server, console_errors}; console_errors collects the page's
// script errors and console error lines (network refusals excluded: a 4xx
// answer the page handles is not a fault).
export function browser_test(name, fn, { viewport, env, timeout = 60000 } = {}) {
  return test(name, { timeout }, async (t) => {
    const server = await start_server({ env });
    let context;
    let page;
    try {
      context = await new_context(await browser_for_file(), { viewport });
      page = await context.newPage();
      const console_errors = [];
      page.on('pageerror', (err) => console_errors.push(`pageerror: ${err.message}`));
      page.on('console', (msg) => {
        if (msg.type() === 'error' && !/Failed to load resource/.test(msg.text())) console_errors.push(msg.text());
      });
      try {
        await fn({ page, context, server, console_errors, t });
      } catch (err) {
        await save_failure_screenshot(page, name);
        const out = server.output();
        if (out) console.error(`# server output:\n${out}`);
        throw err;
      }
    } finally {
      if (context) await context.close().catch(() => {});
      await server.stop();
    }
  });
}
