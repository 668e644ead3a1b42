// A cloud task still running at RunningHub when the program stops is not
// lost: the next start follows it to its result, writes it to the history,
// and the page shows it. The fake RunningHub is a process of its own on one
// port for the whole file, so it keeps running the task across the restart,
// as the real service does.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test, expect_signed_in, sign_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { start_fake_runninghub } from './fake_runninghub.mjs';
import { drop_files, png } from './pictures.mjs';
import { open_with_key } from './workbench_steps.mjs';

const admin = await start_fake_admin();
const runninghub = await start_fake_runninghub();
after(() => Promise.all([admin.stop(), runninghub.stop()]));

const ACCOUNT = 'restarter';
const PASSWORD = 'Restart-Secret-3';
await admin.add_account(ACCOUNT, PASSWORD);
const KEY = 'rh-restart-0123456789abcd';

// A RunningHub poll every 0.25 s.
const env = { ADMIN_SERVER_URL: admin.url, LUMIDREL_RH_BASE: runninghub.url, LUMIDREL_TIME_SCALE: '0.05' };

async function until(read, ok, what, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await read();
    if (ok(value)) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

browser_test('a cloud task running when the program stops is collected after the next start and shown on the page', async ({ page, context, server }) => {
  await open_with_key(page, server, { runninghub, account: ACCOUNT, password: PASSWORD, key: KEY });

  await page.locator('#tool-list .tool[data-tool="portrait_hd"]').click();
  // Long enough to outlast the restart (about 15 s of polls), then done.
  await runninghub.next_task({ steps: [...Array(60).fill({ status: 'RUNNING' }), { status: 'SUCCESS' }] });
  await drop_files(page, [{ name: 'grandma.png', type: 'image/png', data: png(40, 30) }]);
  await page.locator('#queue-list .tray-item[data-status="pending"]').waitFor();
  await page.locator('#run-button').click();
  await until(() => runninghub.tasks(), (tasks) => tasks.length === 1 && tasks[0].polls >= 1, 'the task to be followed');

  // The program stops mid-run, its window (and session) with it.
  await page.close();
  await context.clearCookies();
  await server.restart();
  const again = await context.newPage();
  await again.goto(server.baseUrl);
  await sign_in(again, ACCOUNT, PASSWORD);
  await expect_signed_in(again, ACCOUNT);

  const notice = again.locator('.recovered-task[data-status="done"]');
  await notice.waitFor({ timeout: 40000 });
  assert.match(await notice.textContent(), /已取回.*（人像高清）/);
  const src = await notice.locator('img').getAttribute('src');
  assert.match(src, /^\/uploads\/processed_[0-9a-f]{32}\.png$/);
  await again.waitForFunction(() => {
    const img = document.querySelector('.recovered-task img');
    return img && img.complete && img.naturalWidth > 0;
  });
  const [task] = await runninghub.tasks();
  assert.equal(task.canceled, false, 'the task was left to run, not called off');

  // It is in the history as a normal completion.
  const history = await again.evaluate(async () => (await (await fetch('/api/process_history')).json()).history);
  assert.equal(history.length, 1);
  assert.equal(`/uploads/${history[0].result_name}`, src);
  assert.equal(history[0].tool, 'portrait_hd');

  // Read and dismissed, it does not come back.
  await notice.getByRole('button', { name: '知道了' }).click();
  await until(() => again.evaluate(async () => (await (await fetch('/api/cloud_recovered')).json()).tasks), (tasks) => tasks.length === 0, 'the notice to be dismissed');
}, { env, timeout: 120000 });
