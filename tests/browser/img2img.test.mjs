// The AI image workspace on the real program, against the fake administration
// server and the fake edge gateway its grants name: one generation on the
// edge path (uploads, submission and polling at the gateway, results
// imported, receipt and persistence reports) and one on the server path
// (a painted mask, "keep ratio", the multipart job polled to completion),
// each ending with its results in the gallery and its row in the local
// history; a deleted result's thumbnail is gone from the store; a cancelled
// server job is deleted there and recorded as cancelled; and the mask editor
// hands out the PNG the service expects (alpha 0 repaints, the main image's
// size) through painting, erasing, inverting, undo and clearing.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test, open_signed_in, set_browser_args } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { drop_files, png } from './pictures.mjs';

const fake = await start_fake_admin();
after(() => fake.stop());
// The gateway's certificate is made for the run: Chromium accepts exactly
// that key, and the program trusts the run's certificate authority.
set_browser_args([`--ignore-certificate-errors-spki-list=${fake.edge.spki}`]);
const env = { ADMIN_SERVER_URL: fake.url, LUMIDREL_TEST_EXTRA_CA_FILE: fake.edge.ca_file };

const ACCOUNT = 'painter';
const PASSWORD = 'Painter-Secret-7';
await fake.add_account(ACCOUNT, PASSWORD);

const MODEL = {
  id: 'image-pro',
  name: '图像专业版',
  model_config_id: 'cfg-12',
  resolutions: ['1K', '2K'],
  ratios: ['1:1', '4:3', '3:4'],
  max_count: 2,
  supports_mask: true,
  supports_references: true,
  max_references: 2,
};
await fake.image.set_config('v1', { models: [MODEL] });

const hint = (page) => page.locator('#img2img-hint').textContent();

// Reports reach the fake after the page has moved on (the page sends them
// and does not wait): read the fake's record until it holds what is wanted.
async function until(read, done, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const value = await read();
    if (done(value)) return value;
    if (Date.now() > deadline) throw new Error(`the fake never received ${what}: ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Signs in, opens the workspace, lets the gateway accept this page's origin,
// and waits for the models to arrive.
async function open_workspace(page, server) {
  await fake.edge.set_origins([server.baseUrl]);
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await page.locator('#tool-list .tool[data-tool="img2img_workspace"]').click();
  await page.waitForFunction(() => {
    const text = document.getElementById('img2img-hint').textContent;
    return text && !text.startsWith('正在读取');
  });
  assert.equal(await hint(page), '请输入提示词', 'the models were read and only the prompt is missing');
  assert.equal(await page.locator('#img2img-model option:checked').textContent(), '图像专业版');
}

async function drop_main(page, name, width, height) {
  await drop_files(page, [{ name, type: 'image/png', data: png(width, height) }]);
  await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta')?.textContent === '未涂抹遮罩');
  await wait_for_mask_canvas(page);
}
// The status line says "未涂抹遮罩" as soon as the picture is stored; the mask
// editor takes its strokes only once it has decoded the picture and sized
// its canvas, which a busy machine may not have done by then.
async function wait_for_mask_canvas(page) {
  await page.waitForFunction(() => {
    const canvas = document.querySelector('#img2img-main-view .mask-canvas');
    return canvas && canvas.width > 1 && canvas.getBoundingClientRect().width > 0;
  });
}


async function gallery(page) {
  return page.locator('#img2img-result-list .result-thumb').evaluateAll((nodes) => nodes.map((node) => node.dataset.filename));
}

async function wait_for_results(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#img2img-result-list .result-thumb').length === n, count, { timeout: 30000 });
  // Each thumbnail came from the local result store.
  await page.waitForFunction(() => [...document.querySelectorAll('#img2img-result-list .result-thumb img')].every((img) => img.complete && img.naturalWidth > 0));
}

async function history_rows(page) {
  await page.locator('#img2img-tab-history').click();
  return page.locator('#img2img-history-list .history-row');
}

browser_test('a generation at the edge gateway: uploads, submission with the grant, imported results, reports, history, and a deleted result is gone', async ({ page, server, console_errors }) => {
  await fake.image.set_edge_unsupported(false);
  const config_asks = [];
  page.on('request', (request) => {
    if (request.url().includes('/api/img2img/config')) config_asks.push(new URL(request.url()).search);
  });
  await open_workspace(page, server);
  await drop_main(page, 'street.png', 96, 72);
  await page.locator('#img2img-prompt').fill('雨后的街道，霓虹灯倒影');
  await page.locator('#img2img-count').selectOption('2');
  await page.waitForFunction(() => !document.getElementById('img2img-run').disabled);
  assert.equal(await hint(page), '将用「图像专业版」生成 2 张图片');

  await page.locator('#img2img-run').click();
  // The generation shows its progress until it ends.
  await page.locator('#img2img-runs .run-card .progress-elapsed').waitFor();
  await wait_for_results(page, 2);
  await page.locator('#img2img-runs .run-card').waitFor({ state: 'detached' });

  // Asked once on opening and again, with the version held, before submitting.
  assert.deepEqual(config_asks, ['', '?known_version=v1']);

  // The gateway got the job with the grant's token and the uploaded main image.
  const submits = (await fake.edge.requests('/v1/jobs')).filter((r) => r.method === 'POST');
  assert.equal(submits.length, 1);
  const submitted = JSON.parse(submits[0].body);
  const grants = (await fake.requests('/api/image-generation/edge/grants')).map((r) => JSON.parse(r.body));
  assert.ok(grants.some((g) => g.request_id === submitted.request_id && g.has_main_image === true), 'the grant was asked for this request');
  assert.equal(submitted.prompt, '雨后的街道，霓虹灯倒影');
  assert.equal(submitted.model, 'image-pro');
  assert.equal(submitted.count, 2);
  assert.ok(submitted.main_upload_id, 'the main image went up as an upload');
  assert.equal(submitted.mask_upload_id, undefined, 'nothing painted, no mask');
  assert.match(submits[0].authorization, /^Bearer \S+/);

  // A receipt for the job and one persistence report per stored result.
  const mine = (list) => list.map((r) => JSON.parse(r.body)).filter((body) => body.request_id === submitted.request_id);
  const receipts = await until(async () => mine(await fake.requests('/api/image-generation/edge/reports')), (list) => list.length >= 1, 'the receipt');
  assert.equal(receipts.length, 1);
  assert.equal(receipts[0].status, 'completed');
  assert.equal(receipts[0].result_count, 2);
  const persisted = await until(async () => mine(await fake.requests('/api/image-generation/client-reports')), (list) => list.length >= 2, 'two persistence reports');
  const files = await gallery(page);
  assert.deepEqual(persisted.map((r) => r.event).sort(), ['persist_ok', 'persist_ok']);
  assert.deepEqual(persisted.map((r) => r.filename).sort(), [...files].sort());

  // The first result is on the stage, with the main image to compare against.
  assert.equal(await page.locator('#img2img-view-result').getAttribute('aria-checked'), 'true');
  await page.waitForFunction(() => document.querySelector('#img2img-result-view .compare-after').naturalWidth > 0);
  assert.equal(await page.locator('#img2img-result-view .compare-slider').isVisible(), true);
  // Named as on the workbench's viewer.
  assert.deepEqual(await page.locator('#img2img-result-view .compare-label').allTextContents(), ['处理前', '处理后']);

  const rows = await history_rows(page);
  await rows.first().waitFor();
  assert.equal(await rows.count(), 1);
  assert.equal(await rows.first().getAttribute('data-status'), 'completed');
  assert.match(await rows.first().textContent(), /雨后的街道/);

  // Deleting a result removes it from the gallery and from the store.
  const gone = await page.locator('#img2img-result-list .result-thumb[aria-selected="true"]').getAttribute('data-filename');
  await page.locator('#img2img-delete').click();
  await page.waitForFunction((name) => !document.querySelector(`#img2img-result-list [data-filename="${name}"]`), gone);
  assert.deepEqual(await gallery(page), files.filter((name) => name !== gone));
  const thumb = await page.request.get(`${server.baseUrl}/api/img2img/local-results/${encodeURIComponent(gone)}?thumb=1`);
  assert.equal(thumb.status(), 404);
  assert.deepEqual(console_errors, []);
}, { env });

browser_test('a server job when the edge is off: painted mask and kept ratio go along, the completed job is read once, results cropped back, history recorded', async ({ page, server, console_errors }) => {
  await fake.image.set_edge_unsupported(true);
  try {
    await open_workspace(page, server);
    // 7:10 is in no size table: the canvas is the nearest, 2:3, with margins.
    await drop_main(page, 'portrait.png', 70, 100);

    // Paint across the middle of the picture.
    const box = await page.locator('#img2img-main-view .mask-canvas').boundingBox();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.4);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.7, box.y + box.height * 0.6, { steps: 6 });
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta').textContent === '已涂抹遮罩');

    await page.locator('#img2img-prompt').fill('换成油画风格');
    await page.locator('#img2img-ratio').selectOption('1:1');
    await page.locator('#img2img-preserve').check();
    await page.waitForFunction(() => !document.getElementById('img2img-run').disabled);
    await page.locator('#img2img-run').click();
    await wait_for_results(page, 1);

    const jobs = await fake.image.jobs();
    assert.equal(jobs.length, 1);
    assert.equal(jobs[0].form.prompt, '换成油画风格');
    assert.equal(jobs[0].form.model, 'image-pro');
    assert.equal(jobs[0].form.preserve_ratio, '1');
    assert.equal(jobs[0].form.ratio, '2:3', 'the job asks for the prepared canvas');
    // Polled until completed, and not again after that.
    assert.equal(jobs[0].status, 'completed');
    const polls = jobs[0].polls;
    const sent = (await fake.requests('/api/image-generation/jobs')).find((r) => r.method === 'POST');
    assert.deepEqual(sent.parts.filter((part) => part.filename).map((part) => part.name).sort(), ['main_image', 'mask']);

    // The fake draws 64 × 48 whatever it is asked for; the crop box of the
    // 2:3 canvas (margins of 1/42 of the height above and below the
    // picture) takes a pixel off the top and the bottom.
    await page.waitForFunction(() => document.querySelector('#img2img-result-view .compare-after').naturalWidth > 0);
    const size = await page.locator('#img2img-result-view .compare-after').evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [64, 46]);

    const rows = await history_rows(page);
    await rows.first().waitFor();
    assert.equal(await rows.first().getAttribute('data-status'), 'completed');
    assert.match(await rows.first().textContent(), /换成油画风格/);
    assert.equal((await fake.image.jobs())[0].polls, polls, 'no poll after completion');
    assert.deepEqual(console_errors, []);
  } finally {
    await fake.image.set_edge_unsupported(false);
  }
}, { env });

browser_test('cancelling a server job stops following it, deletes it at the server and records the cancel', async ({ page, server, console_errors }) => {
  await fake.image.set_edge_unsupported(true);
  // A job that never finishes on its own.
  await fake.image.queue_job({ steps: ['queued', 'processing'] });
  try {
    await open_workspace(page, server);
    await page.locator('#img2img-prompt').fill('永远画不完的画');
    await page.waitForFunction(() => !document.getElementById('img2img-run').disabled);
    await page.locator('#img2img-run').click();
    const card = page.locator('#img2img-runs .run-card');
    await card.locator('.progress-message', { hasText: '生成中…' }).waitFor();
    // While the job runs the bar is indeterminate: no value to announce.
    const track = card.getByRole('progressbar', { name: '生成进度' });
    assert.equal(await track.getAttribute('class'), 'progress-track indeterminate');
    assert.equal(await track.getAttribute('aria-valuenow'), null);
    // A percentage (an image going up in pieces, a workbench run) shows to
    // one decimal and is announced rounded; -1 or no number is indeterminate.
    const shown = await page.evaluate(async (cases) => {
      const { progress_parts } = await import('/static/js/progress.js');
      const parts = progress_parts();
      return cases.map((percent) => {
        parts.show({ percent });
        return [parts.track.getAttribute('aria-valuenow'), parts.percent.textContent, parts.track.classList.contains('indeterminate')];
      });
    }, [62.46, 0, 150, -1, null]);
    assert.deepEqual(shown, [['62', '62.5%', false], ['0', '0.0%', false], ['100', '100.0%', false], [null, '', true], [null, '', true]]);
    const job = (await fake.image.jobs()).find((entry) => entry.form.prompt === '永远画不完的画');
    await card.getByRole('button', { name: '取消这次生成' }).click();
    await card.waitFor({ state: 'detached' });
    await page.locator('.toast', { hasText: '已取消生成' }).waitFor();
    assert.equal((await fake.image.jobs()).find((entry) => entry.id === job.id).deleted, true);

    // The newest history row is this generation's, recorded as cancelled.
    const rows = await history_rows(page);
    await page.waitForFunction(() => document.querySelector('#img2img-history-list .history-row')?.dataset.status === 'canceled');
    assert.match(await rows.first().textContent(), /永远画不完的画/);
    assert.equal(await page.locator('#img2img-result-list .result-thumb').count(), 0);
    assert.deepEqual(console_errors, []);
  } finally {
    await fake.image.set_edge_unsupported(false);
  }
}, { env });

browser_test('a generation that fails keeps its card with the message, the diagnostic id and a button that copies the id', async ({ page, context, server, console_errors }) => {
  await fake.image.set_edge_unsupported(false);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.baseUrl });
  // The program's answer to a fault it did not expect (a 500 with the id of
  // its diagnostic record); no fake service can make this program fault.
  await page.route('**/api/img2img/edge-grants', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ error: '服务器内部错误', diag_id: '3fa9c2b17e04' }),
  }));
  await open_workspace(page, server);
  await page.locator('#img2img-prompt').fill('海边的灯塔');
  await page.waitForFunction(() => !document.getElementById('img2img-run').disabled);
  await page.locator('#img2img-run').click();

  const card = page.locator('#img2img-runs .run-card[data-status="failed"]');
  await card.waitFor();
  assert.equal(await card.locator('.progress-message').textContent(), '生成失败');
  assert.equal(await card.locator('.progress-track').isHidden(), true);
  const error = card.locator('.run-error');
  assert.equal(await error.locator('.error-text').textContent(), '服务器内部错误');
  assert.equal(await error.locator('.diag').textContent(), '诊断编号 3fa9c2b17e04');
  await error.getByRole('button', { name: '复制诊断编号' }).click();
  await error.getByRole('button', { name: '已复制' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '3fa9c2b17e04');

  // The card stays until it is closed.
  await card.getByRole('button', { name: '关闭' }).click();
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(console_errors, []);
}, { env });

// The mask the editor hands out, read back in the page: its size and the
// alpha (0 repaints, 255 keeps) at a point of the picture.
async function mask_alpha(page, points) {
  return page.evaluate(async (list) => {
    const { read_mask } = await import('/static/js/img2img-stage.js');
    const blob = await read_mask();
    if (!blob) return null;
    const bitmap = await createImageBitmap(blob);
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    return {
      size: [bitmap.width, bitmap.height],
      alpha: list.map(([x, y]) => ctx.getImageData(x, y, 1, 1).data[3]),
      white: list.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3))),
      type: blob.type,
    };
  }, points);
}

async function drag(page, canvas, from, to) {
  const box = await canvas.boundingBox();
  await page.mouse.move(box.x + box.width * from[0], box.y + box.height * from[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * to[0], box.y + box.height * to[1], { steps: 8 });
  await page.mouse.up();
}

browser_test('the mask editor paints, erases, inverts, undoes and clears, and hands out a PNG of the main image\'s size', async ({ page, server, console_errors }) => {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await page.locator('#tool-list .tool[data-tool="img2img_workspace"]').click();
  await drop_main(page, 'wide.png', 200, 100);
  const canvas = page.locator('#img2img-main-view .mask-canvas');
  const meta = page.locator('#img2img-panel .main-meta');
  // Points of the picture: on the stroke, on its erased end, and far away.
  const STROKE = [30, 50];
  const ERASED = [90, 50];
  const CORNER = [195, 5];
  const points = [STROKE, ERASED, CORNER];
  assert.equal(await mask_alpha(page, points), null, 'nothing painted, no mask');

  await drag(page, canvas, [0.1, 0.5], [0.5, 0.5]);
  await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta').textContent === '已涂抹遮罩');
  let mask = await mask_alpha(page, points);
  assert.equal(mask.type, 'image/png');
  assert.deepEqual(mask.size, [200, 100]);
  assert.deepEqual(mask.alpha, [0, 0, 255]);
  assert.deepEqual(mask.white[2], [255, 255, 255], 'kept pixels are opaque white');

  await page.getByRole('radio', { name: '橡皮' }).click();
  await drag(page, canvas, [0.4, 0.5], [0.5, 0.5]);
  mask = await mask_alpha(page, points);
  assert.deepEqual(mask.alpha, [0, 255, 255], 'the eraser keeps what it went over');

  await page.getByRole('button', { name: '反选' }).click();
  assert.deepEqual((await mask_alpha(page, points)).alpha, [255, 0, 0]);
  await page.getByRole('button', { name: '撤销' }).click();
  assert.deepEqual((await mask_alpha(page, points)).alpha, [0, 255, 255], 'undo takes back the inversion');
  await page.getByRole('button', { name: '撤销' }).click();
  assert.deepEqual((await mask_alpha(page, points)).alpha, [0, 0, 255], 'and then the eraser stroke');

  // Clearing is a step like any other: undone by the button and by Ctrl+Z
  // right after pressing "清除" (the focus still on it).
  for (const take_back of [() => page.getByRole('button', { name: '撤销' }).click(), () => page.keyboard.press('Control+z')]) {
    await page.getByRole('button', { name: '清除' }).click();
    await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta').textContent === '未涂抹遮罩');
    assert.equal(await meta.textContent(), '未涂抹遮罩');
    assert.equal(await mask_alpha(page, points), null);
    await take_back();
    await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta').textContent === '已涂抹遮罩');
    assert.deepEqual((await mask_alpha(page, points)).alpha, [0, 0, 255], 'the cleared mask is back');
  }
  assert.deepEqual(console_errors, []);
}, { env });

// The main image picked with "选择文件" in the form.
async function pick_main(page, name, width, height) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('#img2img-main-pick').click()]);
  await chooser.setFiles([{ name, mimeType: 'image/png', buffer: png(width, height) }]);
  await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta')?.textContent === '未涂抹遮罩');
  await wait_for_mask_canvas(page);
}

const queued_items = (page) => page.evaluate(async () => (await import('/static/js/state.js')).get('items').length);

browser_test('a main image picked with "选择文件" stays out of the upscaling queue', async ({ page, server, console_errors }) => {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await page.locator('#tool-list .tool[data-tool="img2img_workspace"]').click();
  await pick_main(page, 'chosen.png', 80, 60);
  assert.equal(await page.locator('#img2img-panel .main-name').textContent(), 'chosen.png');
  assert.equal(await queued_items(page), 0, 'nothing was added to the queue');
  // The workbench's tray has no card for it either.
  await page.locator('#tool-list .tool:not([data-tool="img2img_workspace"])').first().click();
  assert.equal(await page.locator('#queue-list .tray-item').count(), 0);
  assert.deepEqual(console_errors, []);
}, { env });

browser_test('a reload brings back the main image and its mask along with the prompt', async ({ page, server, console_errors }) => {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await page.locator('#tool-list .tool[data-tool="img2img_workspace"]').click();
  await pick_main(page, 'kept.png', 200, 100);
  await drag(page, page.locator('#img2img-main-view .mask-canvas'), [0.1, 0.5], [0.5, 0.5]);
  await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta').textContent === '已涂抹遮罩');
  await page.locator('#img2img-prompt').fill('把天空换成晚霞');
  const points = [[30, 50], [195, 5]];
  const before = await mask_alpha(page, points);
  assert.deepEqual(before.alpha, [0, 255]);

  await page.reload();
  await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta')?.textContent === '已涂抹遮罩');
  assert.equal(await page.locator('#img2img-prompt').inputValue(), '把天空换成晚霞');
  assert.equal(await page.locator('#img2img-panel .main-name').textContent(), 'kept.png');
  assert.deepEqual(await mask_alpha(page, points), before, 'the same mask, at the main image\'s size');

  // Removed, it stays removed after the next reload: no main image and no mask.
  await page.locator('#img2img-main-remove').click();
  await page.reload();
  await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta')?.textContent === '不选主图时按提示词生成');
  assert.equal(await mask_alpha(page, points), null);
  assert.deepEqual(console_errors, []);
}, { env });

browser_test('the mask zooms with the wheel around the pointer, and painting while zoomed lands where the pointer is', async ({ page, server, console_errors }) => {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await page.locator('#tool-list .tool[data-tool="img2img_workspace"]').click();
  // 4:3: from the first step on, the zoomed picture is larger than the
  // area both ways (on an axis where it still fits it stays centred).
  await pick_main(page, 'zoom.png', 200, 150);
  const canvas = page.locator('#img2img-main-view .mask-canvas');
  const fitted = await canvas.boundingBox();
  // The pointer over picture point (150, 30).
  const at = { x: fitted.x + fitted.width * 0.75, y: fitted.y + fitted.height * 0.2 };
  await page.mouse.move(at.x, at.y);
  for (let i = 0; i < 3; i += 1) await page.mouse.wheel(0, -100);
  await page.waitForFunction((width) => document.querySelector('#img2img-main-view .mask-canvas').getBoundingClientRect().width > width * 1.5, fitted.width);
  const zoomed = await canvas.boundingBox();
  // The point under the pointer stayed under it.
  assert.ok(Math.abs((at.x - zoomed.x) / zoomed.width - 0.75) < 0.01, 'horizontally');
  assert.ok(Math.abs((at.y - zoomed.y) / zoomed.height - 0.2) < 0.01, 'vertically');

  // A dot painted there marks the picture point shown under the pointer.
  const under = [Math.round(((at.x - zoomed.x) / zoomed.width) * 200), Math.round(((at.y - zoomed.y) / zoomed.height) * 150)];
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta').textContent === '已涂抹遮罩');
  const mask = await mask_alpha(page, [under, [100, 75], [20, 130]]);
  assert.deepEqual(mask.alpha, [0, 255, 255]);

  // Zooming out never goes past fitted.
  for (let i = 0; i < 8; i += 1) await page.mouse.wheel(0, 100);
  await page.waitForFunction((width) => Math.abs(document.querySelector('#img2img-main-view .mask-canvas').getBoundingClientRect().width - width) < 1, fitted.width);
  assert.deepEqual(console_errors, []);
}, { env });
