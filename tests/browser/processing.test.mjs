// Running the tools from the workbench on the real program: a dropped batch
// on a cloud tool against the fake RunningHub, one item called off from its
// card, the batch's summary and its results in the history; a local 4×
// enlargement with the real upscaler, compared before and after; and a reload
// in the middle of a batch that gives back the same tray.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after } from 'node:test';
import { browser_test, build_dir, open_signed_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { start_fake_runninghub } from './fake_runninghub.mjs';
import { drop_files, png } from './pictures.mjs';
import { choose_tool, open_with_key as open_steps } from './workbench_steps.mjs';

const admin = await start_fake_admin();
const runninghub = await start_fake_runninghub();
after(() => Promise.all([admin.stop(), runninghub.stop()]));

const ACCOUNT = 'studio';
const PASSWORD = 'Studio-Secret-7';
await admin.add_account(ACCOUNT, PASSWORD);
const KEY = 'rh-studio-batch-0123456789ab';

// Every wait of the program runs at 1/20: a RunningHub poll every 0.25 s. The
// local upscaler's limit scales too (600 s to 30 s), and the real upscaler on
// the software Vulkan driver of a busy two-core machine has needed more than
// the 12 s that 1/50 left it.
const env = { ADMIN_SERVER_URL: admin.url, LUMIDREL_RH_BASE: runninghub.url, LUMIDREL_TIME_SCALE: '0.05' };

// A task that stays running until it is cancelled.
const ENDLESS = { steps: [{ status: 'RUNNING', percent: 0.3 }] };

function open_with_key(page, server) {
  return open_steps(page, server, { runninghub, account: ACCOUNT, password: PASSWORD, key: KEY });
}

function card_states(page) {
  return page.locator('#queue-list .tray-item').evaluateAll((list) => list.map((item) => item.dataset.status));
}

async function wait_for_states(page, states) {
  await page.waitForFunction((want) => {
    const list = [...document.querySelectorAll('#queue-list .tray-item')].map((item) => item.dataset.status);
    return JSON.stringify(list) === JSON.stringify(want);
  }, states, { timeout: 30000 });
}

async function drop_pictures(page, names, size = [40, 30]) {
  await drop_files(page, names.map((name) => ({ name, type: 'image/png', data: png(...size) })));
  await wait_for_states(page, names.map(() => 'pending'));
}

const card = (page, name) => page.locator('#queue-list .tray-item', { has: page.locator('.tray-name', { hasText: name }) });

browser_test('a dropped batch runs on a cloud tool, one card is called off, the summary counts it and the history reopens a result', async ({ page, server, console_errors }) => {
  await open_with_key(page, server);
  await choose_tool(page, 'ultra_upscale');
  assert.equal(await page.locator('#options-meta').textContent(), '云端 · RunningHub');
  // The first two finish on their own; the third runs until it is called off.
  await runninghub.next_task({ consume_coins: '2' });
  await runninghub.next_task({ consume_coins: '3' });
  await runninghub.next_task(ENDLESS);
  await drop_pictures(page, ['one.png', 'two.png', 'three.png']);

  await page.getByRole('radio', { name: '批量队列' }).click();
  await page.locator('#run-hint', { hasText: '将依次处理队列中的 3 张图片' }).waitFor();
  await page.locator('#run-button').click();
  await wait_for_states(page, ['done', 'done', 'processing']);
  assert.equal(await page.locator('#cancel-button').isEnabled(), true, 'the run can be called off while it works');

  await card(page, 'three.png').getByRole('button', { name: '取消 three.png' }).click();
  await wait_for_states(page, ['done', 'done', 'canceled']);
  const summary = page.locator('#batch-summary');
  await summary.waitFor({ state: 'visible' });
  assert.match(await summary.textContent(), /^本批 3 张：完成 2 · 已取消 1 · 消耗 5 RH 币 · 用时 \d+ 秒$/);
  await page.waitForFunction(() => document.getElementById('run-button').disabled === false);
  assert.equal(await page.locator('#cancel-button').isDisabled(), true);

  // RunningHub saw three tasks, the last one cancelled.
  const tasks = await runninghub.tasks();
  assert.deepEqual(tasks.map((task) => task.canceled), [false, false, true]);
  // Each done card shows its result; the cancelled one keeps its picture.
  for (const name of ['one.png', 'two.png']) {
    assert.match(await card(page, name).locator('.tray-thumb img').getAttribute('src'), /^\/uploads\/processed_[0-9a-f]{32}\.png$/);
  }
  assert.equal(await card(page, 'three.png').locator('.pill').textContent(), '已取消');

  // ---- the history lists both results, newest first, and reopens one ------------------
  const result_two = await card(page, 'two.png').locator('.tray-thumb img').getAttribute('src');
  await page.getByRole('button', { name: '清空队列' }).click();
  await page.locator('#queue-empty').waitFor({ state: 'visible' });
  await page.getByRole('tab', { name: '历史' }).click();
  await page.waitForFunction(() => {
    const images = [...document.querySelectorAll('#history-list .history-item img')];
    return images.length === 2 && images.every((img) => img.complete && img.naturalWidth > 0);
  });
  const rows = page.locator('#history-list .history-item');
  assert.deepEqual(await rows.locator('.tray-name').allTextContents(), ['two.png', 'one.png']);
  assert.equal(await rows.first().locator('img').getAttribute('src'), result_two);
  await rows.first().click();
  await page.waitForFunction((src) => {
    const img = document.getElementById('viewer-image');
    return !document.getElementById('viewer').hidden && img.getAttribute('src') === src && img.complete && img.naturalWidth > 0;
  }, result_two);
  assert.equal(await page.locator('#stage-title .stage-name').textContent(), 'two.png');
  assert.equal(await page.locator('#result-actions').isVisible(), true, 'the reopened result can be downloaded');
  // Reopening it again shows the same entry instead of a copy.
  await rows.first().press('Enter');
  assert.deepEqual(await card_states(page), ['done']);
  assert.deepEqual(console_errors, []);
}, { env, timeout: 90000 });

// The compare slider's split, read from the clip of the result over the original.
function clip_percent(page) {
  return page.locator('#viewer-result').evaluate((img) => {
    const m = /inset\(.*\s([\d.]+)%\)/.exec(img.style.clipPath);
    return m ? Number(m[1]) : null;
  });
}

const upscaler = path.join(build_dir(), 'local_upscaler', 'upscayl-bin');

browser_test('a local 4× run shows its result at four times the size, compares before and after, and offers the download', async ({ page, server, console_errors, t }) => {
  if (!existsSync(upscaler)) {
    t.skip('this build has no local upscaler (scripts/deps.sh installs it)');
    return;
  }
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await choose_tool(page, 'cartoon_upscale');
  await drop_pictures(page, ['sketch.png'], [48, 32]);
  await page.locator('#result-size', { hasText: '48 × 32 → 192 × 128' }).waitFor();
  await page.locator('#run-button').click();
  await wait_for_states(page, ['done']);

  // The result lies over the original; the sizes are the real files'.
  await page.waitForFunction(() => {
    const result = document.getElementById('viewer-result');
    return !result.hidden && result.complete && result.naturalWidth > 0;
  });
  const sizes = await page.evaluate(() => ['viewer-image', 'viewer-result'].map((id) => {
    const img = document.getElementById(id);
    return [img.naturalWidth, img.naturalHeight];
  }));
  assert.deepEqual(sizes, [[48, 32], [192, 128]]);
  assert.equal(await page.locator('#stage-title .stage-size').textContent(), '192 × 128');

  // The download link names the stored result and the server hands it out
  // under the picture's own name, the tool and the scale.
  const href = await page.locator('#result-download').getAttribute('href');
  assert.match(href, /^\/api\/download\/processed_[0-9a-f]{32}\.png\?/);
  assert.equal(new URLSearchParams(href.split('?')[1]).get('name'), 'sketch_卡通-插画放大_4x.png');
  const download = await page.evaluate(async (url) => {
    const res = await fetch(url);
    return { status: res.status, disposition: res.headers.get('Content-Disposition') || '' };
  }, href);
  assert.equal(download.status, 200);
  assert.match(download.disposition, /^attachment/);

  // ---- compare: the handle moves the split, C flips between the two -------------------
  const handle = page.locator('#compare-handle');
  assert.equal(await clip_percent(page), 50);
  const canvas = await page.locator('#viewer-canvas').boundingBox();
  const knob = await handle.boundingBox();
  await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
  await page.mouse.down();
  await page.mouse.move(canvas.x + canvas.width * 0.25, knob.y + knob.height / 2, { steps: 4 });
  await page.mouse.up();
  const dragged = await clip_percent(page);
  assert.ok(Math.abs(dragged - 25) <= 2, `the split follows the handle (${dragged}%)`);
  assert.equal(await handle.getAttribute('aria-valuenow'), String(Math.round(dragged)));

  await page.keyboard.press('c');
  assert.equal(await clip_percent(page), 100, 'C shows the whole original');
  assert.equal(await handle.getAttribute('aria-valuetext'), '处理前');
  await page.keyboard.press('c');
  assert.equal(await clip_percent(page), 0, 'C again shows the whole result');
  assert.equal(await handle.getAttribute('aria-valuetext'), '处理后');
  assert.deepEqual(console_errors, []);
}, { env, timeout: 120000 });

browser_test('a reload in the middle of a batch gives back the same tray, still followed to its summary', async ({ page, server, console_errors }) => {
  await open_with_key(page, server);
  await choose_tool(page, 'hd_backup');
  await runninghub.next_task(ENDLESS);
  await drop_pictures(page, ['a.png', 'b.png', 'c.png']);
  await page.getByRole('radio', { name: '批量队列' }).click();
  await page.locator('#run-button').click();
  await wait_for_states(page, ['processing', 'queued', 'queued']);
  // One more picture, not part of the batch.
  await drop_files(page, [{ name: 'd.png', type: 'image/png', data: png(20, 20) }]);
  await wait_for_states(page, ['processing', 'queued', 'queued', 'pending']);
  const names = await page.locator('#queue-list .tray-name').allTextContents();

  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  await wait_for_states(page, ['processing', 'queued', 'queued', 'pending']);
  assert.deepEqual(await page.locator('#queue-list .tray-name').allTextContents(), names);

  // The rebuilt batch is still the page's: its cards cancel, and it runs on to its summary.
  await card(page, 'a.png').getByRole('button', { name: '取消 a.png' }).click();
  await wait_for_states(page, ['canceled', 'done', 'done', 'pending']);
  await page.locator('#batch-summary', { hasText: /^本批 3 张：完成 2 · 已取消 1/ }).waitFor();
  assert.deepEqual(console_errors, []);
}, { env, timeout: 90000 });
