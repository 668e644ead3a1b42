// A cloud task's realtime progress feed on the real program: the fake
// RunningHub program serves the feed beside its API, the task names it, and
// the percentages it sends show on the running task's progress.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { start_fake_runninghub } from './fake_runninghub.mjs';
import { drop_files, png } from './pictures.mjs';
import { choose_tool, open_with_key } from './workbench_steps.mjs';

const admin = await start_fake_admin();
const runninghub = await start_fake_runninghub();
after(() => Promise.all([admin.stop(), runninghub.stop()]));

const ACCOUNT = 'watcher';
const PASSWORD = 'Watcher-Secret-7';
await admin.add_account(ACCOUNT, PASSWORD);
const KEY = 'rh-watcher-feed-0123456789ab';
const env = { ADMIN_SERVER_URL: admin.url, LUMIDREL_RH_BASE: runninghub.url, LUMIDREL_TIME_SCALE: '0.05' };

browser_test('the realtime feed\'s percentage shows on a running cloud task', async ({ page, server, console_errors }) => {
  await open_with_key(page, server, { runninghub, account: ACCOUNT, password: PASSWORD, key: KEY });
  await choose_tool(page, 'ultra_upscale');
  await drop_files(page, [{ name: 'photo.png', type: 'image/png', data: png(40, 30) }]);
  await page.waitForFunction(() => document.querySelector('#queue-list .tray-item')?.dataset.status === 'pending', null, { timeout: 20000 });

  const feed = await runninghub.feed_url();
  await runninghub.next_feed([{ percent: 42 }], { pause_ms: 100 });
  // The status answers say nothing of progress: only the feed can.
  await runninghub.next_task({ steps: [{ status: 'RUNNING' }], submit_extra: { netWssUrl: `${feed}/task` } });
  await page.locator('#run-button').click();
  await page.waitForFunction(() => /42\.0%/.test(document.getElementById('run-progress').textContent), null, { timeout: 20000 });

  await page.locator('#cancel-button').click();
  await page.waitForFunction(() => document.getElementById('run-button').disabled === false, null, { timeout: 20000 });
  assert.deepEqual(console_errors, []);
}, { env });
