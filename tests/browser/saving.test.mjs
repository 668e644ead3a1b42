// Images in and results out in an ordinary browser (no desktop bridge): a
// picture pasted with Ctrl+V joins the queue, "保存" on the result is a
// download in the chosen format under a name people read, and "全部保存"
// downloads every finished result under the export's names.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { start_fake_runninghub } from './fake_runninghub.mjs';
import { png } from './pictures.mjs';
import { choose_tool, open_with_key } from './workbench_steps.mjs';

const admin = await start_fake_admin();
const runninghub = await start_fake_runninghub();
after(() => Promise.all([admin.stop(), runninghub.stop()]));

const ACCOUNT = 'saver';
const PASSWORD = 'Saver-Secret-7';
await admin.add_account(ACCOUNT, PASSWORD);
const KEY = 'rh-saver-results-0123456789';
const env = { ADMIN_SERVER_URL: admin.url, LUMIDREL_RH_BASE: runninghub.url, LUMIDREL_TIME_SCALE: '0.05' };

// What the browser's paste event carries when a picture file was copied.
async function paste_picture(page, name, bytes) {
  await page.evaluate(({ name: file_name, data }) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], file_name, { type: 'image/png' }));
    document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
  }, { name, data: bytes.toString('base64') });
}

// The download a click starts: the name the browser offers it under, and
// the first bytes of what its address serves.
async function saved_download(page, click) {
  const [download] = await Promise.all([page.waitForEvent('download'), click()]);
  const head = await page.evaluate(async (url) => {
    const res = await fetch(url);
    return Array.from(new Uint8Array(await res.arrayBuffer()).slice(0, 4));
  }, download.url());
  return { name: download.suggestedFilename(), head };
}

browser_test('a pasted picture is processed, saved as a download in the chosen format and exported with the batch', async ({ page, server, console_errors }) => {
  await open_with_key(page, server, { runninghub, account: ACCOUNT, password: PASSWORD, key: KEY });
  await choose_tool(page, 'ultra_upscale');
  assert.equal(await page.locator('#save-all').isDisabled(), true, 'nothing to save before a result exists');

  await paste_picture(page, 'photo.png', png(40, 30));
  await page.waitForFunction(() => [...document.querySelectorAll('#queue-list .tray-item')].map((i) => i.dataset.status).join() === 'pending');
  await runninghub.next_task({ consume_coins: '1' });
  await page.locator('#run-button').click();
  await page.waitForFunction(() => document.querySelector('#queue-list .tray-item')?.dataset.status === 'done', null, { timeout: 30000 });

  // ---- 保存: the shown result in the chosen format ----
  await page.locator('#result-format').selectOption('jpeg');
  await page.waitForFunction(() => /format=jpeg/.test(document.getElementById('result-download').getAttribute('href') || ''));
  const one = await saved_download(page, () => page.locator('#result-download').click());
  assert.match(one.name, /^photo_超清放大_.*\.jpg$/);
  assert.deepEqual(one.head.slice(0, 3), [0xff, 0xd8, 0xff]);

  // ---- 全部保存: every finished result under the export's names ----
  await page.waitForFunction(() => !document.getElementById('save-all').disabled);
  const all = await saved_download(page, () => page.locator('#save-all').click());
  assert.equal(all.name, 'photo_高清结果.jpg');
  assert.deepEqual(all.head.slice(0, 3), [0xff, 0xd8, 0xff]);
  await page.locator('.toast', { hasText: '已开始下载 1 张结果图' }).waitFor();
  assert.deepEqual(console_errors, []);
}, { env });
