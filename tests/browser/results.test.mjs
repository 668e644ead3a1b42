// Results the user keeps and failures that explain themselves, on the real
// program against the fake RunningHub: a result saved in the chosen format
// under a name made of the source, the tool and the scale (the choice
// remembered); a later run that is cancelled or fails leaves the earlier
// result on its card, and a new one is added beside it; the history names
// the source (also after a rotation) with the tool's settings; a failure
// leads with a sentence in our words, its raw text and diagnostic id behind
// "详情", with a retry on the card; notices go by themselves; and the batch's
// counter and cards tell what is happening after a cancel.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { start_fake_runninghub } from './fake_runninghub.mjs';
import { drop_files, png } from './pictures.mjs';
import { choose_tool, open_with_key as open_steps } from './workbench_steps.mjs';

const admin = await start_fake_admin();
const runninghub = await start_fake_runninghub();
after(() => Promise.all([admin.stop(), runninghub.stop()]));

const ACCOUNT = 'keeper';
const PASSWORD = 'Keeper-Secret-5';
await admin.add_account(ACCOUNT, PASSWORD);
const KEY = 'rh-keeper-results-0123456789';
const env = { ADMIN_SERVER_URL: admin.url, LUMIDREL_RH_BASE: runninghub.url, LUMIDREL_TIME_SCALE: '0.05' };
const ENDLESS = { steps: [{ status: 'RUNNING', percent: 0.3 }] };

function open_with_key(page, server) {
  return open_steps(page, server, { runninghub, account: ACCOUNT, password: PASSWORD, key: KEY });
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
const shown_result = (page) => page.locator('#viewer-result').getAttribute('src');

// The download the link offers: its type, first bytes and the name it is offered under.
function fetch_download(page) {
  return page.evaluate(async () => {
    const res = await fetch(document.getElementById('result-download').getAttribute('href'));
    const bytes = new Uint8Array(await res.arrayBuffer());
    const disposition = res.headers.get('Content-Disposition') || '';
    const exact = /filename\*=UTF-8''(.+)$/.exec(disposition);
    return {
      status: res.status,
      error: res.ok ? '' : new TextDecoder().decode(bytes),
      type: res.headers.get('Content-Type'),
      head: Array.from(bytes.slice(0, 4)),
      name: exact ? decodeURIComponent(exact[1]) : '',
    };
  });
}

browser_test('a result is saved in the chosen format under a name people read, and no later run takes it from its card', async ({ page, server, console_errors }) => {
  await open_with_key(page, server);
  await choose_tool(page, 'ultra_upscale');
  await drop_pictures(page, ['photo.png']);
  // Turned before the run: the name the user knows stays.
  await page.locator('#rotate-right').click();
  await page.waitForFunction(() => /rotated_/.test(document.getElementById('viewer-image').getAttribute('src') || ''));
  await page.locator('[data-option="output_long_side"]').getByRole('radio', { name: '6K' }).click();
  await page.locator('[data-option="instance_type"]').getByRole('radio', { name: '快速模式（Plus）' }).click();
  await runninghub.next_task({ consume_coins: '2' });
  await page.locator('#run-button').click();
  await wait_for_states(page, ['done']);
  const first = await card(page, 'photo.png').locator('.tray-thumb img').getAttribute('src');
  await page.waitForFunction((src) => document.getElementById('viewer-result').getAttribute('src') === src, first);

  // ---- output: PNG by default, named for people; JPEG at a chosen quality, remembered ----
  await page.waitForFunction(() => /^\/api\/download\/processed_[0-9a-f]{32}\.png\?/.test(document.getElementById('result-download').getAttribute('href')));
  let saved = await fetch_download(page);
  assert.equal(saved.status, 200);
  assert.equal(saved.type, 'image/png');
  assert.deepEqual(saved.head, [0x89, 0x50, 0x4e, 0x47]);
  assert.match(saved.name, /^photo_超清放大_[\d.]+x\.png$/);
  assert.equal(await page.locator('#result-quality').isVisible(), false, 'PNG has no quality to choose');
  await page.locator('#result-format').selectOption('jpeg');
  await page.locator('#result-quality').selectOption('80');
  saved = await fetch_download(page);
  assert.equal(saved.error, '');
  assert.equal(saved.type, 'image/jpeg');
  assert.deepEqual(saved.head.slice(0, 3), [0xff, 0xd8, 0xff]);
  assert.match(saved.name, /^photo_超清放大_[\d.]+x\.jpg$/);
  assert.match(await page.locator('#result-download').getAttribute('href'), /[?&]quality=80(&|$)/);
  await page.locator('#result-format').selectOption('webp');
  saved = await fetch_download(page);
  assert.equal(saved.type, 'image/webp');
  assert.match(saved.name, /\.webp$/);

  // ---- another run, cancelled: the card keeps its result ---------------------------------
  await runninghub.next_task(ENDLESS);
  await page.locator('#run-button').click();
  await page.waitForFunction(() => document.querySelector('#queue-list .tray-item').dataset.status === 'processing');
  await page.locator('#cancel-button').click();
  await page.waitForFunction(() => document.getElementById('run-button').disabled === false
    && document.querySelector('#queue-list .tray-item').dataset.status !== 'processing');
  assert.deepEqual(await page.locator('#queue-list .tray-item').evaluateAll((l) => l.map((i) => i.dataset.status)), ['done']);
  assert.equal(await card(page, 'photo.png').locator('.tray-thumb img').getAttribute('src'), first);
  assert.equal(await shown_result(page), first);
  assert.equal(await page.locator('#result-actions').isVisible(), true);

  // ---- a run that fails on the cloud: our words, the raw text behind 详情, a retry --------
  await runninghub.next_task({ steps: [{ status: 'RUNNING', percent: 0.5 }, { status: 'FAILED' }], failure_message: 'CUDA out of memory. Tried to allocate 2.00 GiB' });
  await page.locator('#run-button').click();
  await wait_for_states(page, ['failed']);
  const failed = card(page, 'photo.png');
  assert.match(await failed.locator('.tray-error').textContent(), /显存不足.*快速模式/);
  assert.equal(await failed.locator('.tray-thumb img').getAttribute('src'), first, 'the failure leaves the earlier result');
  const strip = page.locator('#stage-strip .stage-failure');
  assert.match(await strip.locator('.failure-summary').textContent(), /^云端显存不足.*。$/);
  assert.equal(await strip.locator('.failure-detail').isVisible(), false, 'the raw text waits behind 详情');
  await strip.locator('summary', { hasText: '详情' }).click();
  const detail = await strip.locator('.failure-detail').textContent();
  assert.match(detail, /CUDA out of memory/);
  assert.doesNotMatch(detail, /处理失败\s*[:：]\s*处理失败/);
  assert.equal(await shown_result(page), first);

  // The card's retry runs the same tool with the same options; the new result joins the first.
  await runninghub.next_task({ consume_coins: '2' });
  await failed.getByRole('button', { name: '重试 photo.png' }).click();
  await wait_for_states(page, ['done']);
  await card(page, 'photo.png').locator('.tray-results', { hasText: '2 个结果' }).waitFor();
  const chips = page.locator('#stage-strip .result-chip');
  assert.equal(await chips.count(), 2);
  const second = await shown_result(page);
  assert.notEqual(second, first);
  await chips.first().click();
  await page.waitForFunction((src) => document.getElementById('viewer-result').getAttribute('src') === src, first);
  const tasks = await runninghub.tasks();
  assert.equal(tasks.length, 4);

  // ---- the history: the source's name (not the rotated copy's), the tool and its settings, no 清空队列
  await page.getByRole('tab', { name: '历史' }).click();
  assert.equal(await page.locator('#queue-clear').isVisible(), false);
  const rows = page.locator('#history-list .history-item');
  await page.waitForFunction(() => document.querySelectorAll('#history-list .history-item').length === 2);
  assert.deepEqual(await rows.locator('.tray-name').allTextContents(), ['photo.png', 'photo.png']);
  for (const line of await rows.locator('.history-tool').allTextContents()) {
    assert.equal(line, '超清放大（优先使用） · 6K · 快速模式（Plus）');
  }
  await page.getByRole('tab', { name: /队列/ }).click();
  assert.equal(await page.locator('#queue-clear').isVisible(), true);

  // The output choice is remembered across a reload.
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  assert.equal(await page.locator('#result-format').inputValue(), 'webp');
  assert.deepEqual(console_errors, []);
}, { env, timeout: 120000 });

browser_test('a busy RunningHub is told in words with a retry on the card, and the notices go by themselves', async ({ page, server }) => {
  await open_with_key(page, server);
  await choose_tool(page, 'hd_backup');
  await drop_pictures(page, ['face.png']);
  await runninghub.set_reply('/task/openapi/create', 429, 'Too Many Requests');
  await page.locator('#run-button').click();
  await wait_for_states(page, ['failed']);
  const failed = card(page, 'face.png');
  // The server's warning that the task may have started is kept, in words.
  assert.match(await failed.locator('.tray-error').textContent(), /^云端服务现在很忙。请等一两分钟后重试。(这次提交可能已在 RunningHub 开始运行.*。)?$/);
  assert.equal(await failed.getByRole('button', { name: '重试 face.png' }).isVisible(), true);
  const strip = page.locator('#stage-strip .stage-failure');
  await strip.locator('summary', { hasText: '详情' }).click();
  assert.match(await strip.locator('.failure-detail').textContent(), /429/);
  // The stage shows the failure of the card on show: no toast covers the
  // picture with the same sentence.
  await page.waitForFunction(() => !document.getElementById('run-button').disabled);
  assert.equal(await page.locator('#toasts .toast-error').count(), 0);
  // Notices go by themselves; the card keeps its failure.
  await drop_files(page, [{ name: 'clip.gif', type: 'image/gif', data: Buffer.from('GIF89a') }]);
  await page.locator('#toasts .toast-warning').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 0, null, { timeout: 20000 });
  assert.equal(await failed.locator('.tray-error').isVisible(), true);
}, { env, timeout: 90000 });

browser_test('after a card of a batch is called off, the counter names the picture at work and queued cards show no percentage', async ({ page, server }) => {
  await open_with_key(page, server);
  await choose_tool(page, 'hd_backup');
  const cancel = page.locator('#cancel-button');
  // Read once its fade has settled: the button eases between its looks.
  const look = () => cancel.evaluate((node) => node.getAnimations().every((a) => a.playState !== 'running') && getComputedStyle(node).opacity);
  await page.waitForFunction(() => {
    const node = document.getElementById('cancel-button');
    return node.getAnimations().every((a) => a.playState !== 'running');
  });
  const idle_look = await look();
  assert.ok(Number(idle_look) < 0.7, `the disabled cancel button looks disabled (opacity ${idle_look})`);
  await runninghub.next_task(ENDLESS);
  await drop_pictures(page, ['a.png', 'b.png', 'c.png']);
  await page.getByRole('radio', { name: '批量队列' }).click();
  await page.locator('#run-button').click();
  await wait_for_states(page, ['processing', 'queued', 'queued']);
  await page.waitForFunction(() => {
    const node = document.getElementById('cancel-button');
    return !node.disabled && node.getAnimations().every((a) => a.playState !== 'running');
  });
  assert.equal(await look(), '1', 'the armed cancel button looks armed');
  for (const name of ['b.png', 'c.png']) assert.equal(await card(page, name).locator('.pill').textContent(), '排队中');

  await card(page, 'c.png').getByRole('button', { name: '取消 c.png' }).click();
  await wait_for_states(page, ['processing', 'queued', 'canceled']);
  // The first poll that knows of the cancel still names the first picture.
  await page.waitForFunction(() => /已取消 1/.test(document.querySelector('#run-progress .progress-message').textContent));
  assert.match(await page.locator('#run-progress .progress-message').textContent(), /^第 1 \/ 3 张（已取消 1）：/);
  // The bar's own figure tells the share done; the stage line does not say it again.
  await page.locator('#run-progress .progress-percent', { hasText: '%' }).waitFor();
  assert.doesNotMatch(await page.locator('#run-progress .progress-message').textContent(), /\d%$/);
  await cancel.click();
  await wait_for_states(page, ['canceled', 'canceled', 'canceled']);
}, { env, timeout: 90000 });
