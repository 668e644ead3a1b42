// RH AI生图 on the real program against the fake RunningHub: a dropped main
// image with a painted mask, two pictures generated with live progress, a
// third generation cancelled, a result switched between raw and composited,
// the feather slider's live preview and its apply, and the generation
// reopened from the history with its compositing sources.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { start_fake_runninghub } from './fake_runninghub.mjs';
import { drop_files, png } from './pictures.mjs';
import { open_with_key } from './workbench_steps.mjs';

const admin = await start_fake_admin();
const runninghub = await start_fake_runninghub();
after(() => Promise.all([admin.stop(), runninghub.stop()]));

const ACCOUNT = 'maker';
const PASSWORD = 'Maker-Secret-7';
await admin.add_account(ACCOUNT, PASSWORD);
const KEY = 'rh-maker-gen-0123456789abcd';
// Every wait at 1/20: the app is polled every 0.15 s.
const env = { ADMIN_SERVER_URL: admin.url, LUMIDREL_RH_BASE: runninghub.url, LUMIDREL_TIME_SCALE: '0.05' };

const stage_after = (page) => page.locator('#rh-gen-result-view .compare-after').getAttribute('src');

async function wait_for_stage(page, fragment) {
  await page.waitForFunction((part) => (document.querySelector('#rh-gen-result-view .compare-after')?.getAttribute('src') || '').includes(part),
    fragment, { timeout: 20000 });
}

browser_test('a masked generation of two pictures with progress, a cancelled third, raw and composited, a live feather preview, apply, and reopening from the history', async ({ page, server, console_errors }) => {
  await open_with_key(page, server, { runninghub, account: ACCOUNT, password: PASSWORD, key: KEY });
  await page.locator('#tool-list .tool[data-tool="rh_ai_image"]').click();
  await page.locator('#rh-gen-panel').waitFor();
  assert.match(await page.locator('#rh-gen-billing').textContent(), /RH 币/);
  // The image workspace has an entry of its own, and says what it bills.
  assert.equal(await page.locator('#tool-list .tool[data-tool="img2img_workspace"] .tool-name').textContent(), 'AI 图像工作台');

  await drop_files(page, [{ name: 'room.png', type: 'image/png', data: png(48, 32) }]);
  await page.waitForFunction(() => /未涂抹遮罩/.test(document.getElementById('rh-gen-main-name').textContent), null, { timeout: 20000 });
  await page.waitForFunction(() => {
    const canvas = document.querySelector('#rh-gen-main-view .mask-canvas');
    return canvas && canvas.width > 1 && canvas.getBoundingClientRect().width > 0;
  });
  const box = await page.locator('#rh-gen-main-view .mask-canvas').boundingBox();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.4);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.6, { steps: 6 });
  await page.mouse.up();
  await page.waitForFunction(() => /已涂抹遮罩/.test(document.getElementById('rh-gen-main-name').textContent));

  // The first picture takes a while, so its progress can be watched.
  await runninghub.next_task({ statuses: ['QUEUED', ...Array(12).fill('RUNNING'), 'SUCCESS'] });
  await page.locator('#rh-gen-prompt').fill('把沙发换成绿色');
  await page.locator('#rh-gen-count').selectOption('2');
  await page.locator('#rh-gen-run').click();
  await page.waitForFunction(() => /预计还需约|仍在生成/.test(document.querySelector('#rh-gen-progress .progress-message')?.textContent || ''),
    null, { timeout: 20000 });
  assert.match(await page.locator('#rh-gen-run-number').textContent(), /^第 [12]\/2 张$/);
  await page.waitForFunction(() => document.querySelectorAll('#rh-gen-results .rh-card').length === 2, null, { timeout: 30000 });
  assert.equal(await page.locator('#rh-gen-progress').isHidden(), true);
  const sent = await runninghub.requests('/openapi/v2/run/ai-app/2105140282550480897');
  assert.equal(sent.length, 2);

  // A third generation runs until it is cancelled.
  await runninghub.next_task({ statuses: ['RUNNING'] });
  await page.locator('#rh-gen-count').selectOption('1');
  await page.locator('#rh-gen-run').click();
  await page.waitForFunction(() => /预计还需约|仍在生成/.test(document.querySelector('#rh-gen-progress .progress-message')?.textContent || ''),
    null, { timeout: 20000 });
  await page.locator('#rh-gen-cancel').click();
  await page.locator('#rh-gen-progress').waitFor({ state: 'hidden', timeout: 20000 });
  assert.equal(await page.locator('#rh-gen-results .rh-card').count(), 2);
  assert.equal(await page.locator('#rh-gen-error').isHidden(), true);

  // The first card on the stage: composited first, then raw, then composited again.
  await page.locator('#rh-gen-results .rh-card').first().locator('.rh-card-thumb').click();
  await wait_for_stage(page, '_masked.png');
  await page.locator('#rh-gen-results .rh-card').first().locator('.rh-card-toggle').click();
  await page.waitForFunction(() => !/_masked\.png/.test(document.querySelector('#rh-gen-result-view .compare-after').getAttribute('src')));
  assert.match(await stage_after(page), /\/uploads\/rh_ai_[0-9a-f]{32}_0_0\.png$/);
  await page.locator('#rh-gen-results .rh-card').first().locator('.rh-card-toggle').click();
  await wait_for_stage(page, '_masked.png');

  // Moving the feather slider previews at once; apply writes the picture.
  await page.locator('#rh-gen-feather').fill('40');
  await wait_for_stage(page, 'rh_ai_prev_');
  await page.locator('#rh-gen-apply').click();
  await wait_for_stage(page, '_composed.png');
  assert.match(await page.locator('#rh-gen-composite-status').textContent(), /已应用（48 × 32）/);

  // The history reopens the generation with its sources for compositing.
  await page.locator('#rh-gen-tab-history').click();
  await page.waitForFunction(() => document.querySelectorAll('#rh-gen-history .rh-history-row').length === 1, null, { timeout: 20000 });
  assert.equal(await page.locator('#rh-gen-history .rh-history-prompt').textContent(), '把沙发换成绿色');
  await page.locator('#rh-gen-history .rh-history-open').click();
  await page.locator('#rh-gen-tab-results').click();
  await page.waitForFunction(() => document.querySelectorAll('#rh-gen-results .rh-card').length === 2);
  await wait_for_stage(page, '_masked.png');
  assert.equal(await page.locator('#rh-gen-apply').isDisabled(), false);

  // Deleting the generation from the history takes its row away.
  await page.locator('#rh-gen-tab-history').click();
  await page.locator('#rh-gen-history[data-status="ready"]').waitFor();
  await page.locator('#rh-gen-history .rh-history-delete').click();
  await page.locator('#rh-gen-history .rh-history-row').waitFor({ state: 'detached' });
  await page.locator('#rh-gen-history .empty-note', { hasText: '还没有生成记录' }).waitFor();
  assert.deepEqual(console_errors, []);
}, { env, timeout: 120000 });
