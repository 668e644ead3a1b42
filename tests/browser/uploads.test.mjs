// Bringing images in and turning them, on the real program: a batch dropped
// on the window is uploaded, its thumbnails come back from the server, a
// refused file says why, and rotating the shown image switches it to the
// rotated copy that the server serves.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test, open_signed_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { drop_files, png } from './pictures.mjs';

// ---- a signed-in session ------------------------------------------------------
// Through the page's own sign-in form, against the fake administration server.

const fake = await start_fake_admin();
after(() => fake.stop());
const env = { ADMIN_SERVER_URL: fake.url };
const ACCOUNT = 'tester';
const PASSWORD = 'Tester-Secret-7';
await fake.add_account(ACCOUNT, PASSWORD);

async function open_signed_in_workbench(page, server) {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  assert.equal(await page.locator('#workbench').evaluate((node) => node.inert), false, 'signed in: the workbench is open');
}

browser_test('uploads a dropped batch, shows thumbnails and per-file refusals, and rotates the shown image', async ({ page, server, console_errors }) => {
  await open_signed_in_workbench(page, server);

  const uploads = [];
  page.on('response', (res) => {
    const p = new URL(res.url()).pathname;
    if (p.startsWith('/api/upload')) uploads.push({ path: p, status: res.status() });
  });
  await drop_files(page, [
    { name: 'wide.png', type: 'image/png', data: png(48, 24) },
    { name: 'tall.PNG', type: 'image/png', data: png(20, 40) },
    { name: 'broken.png', type: 'image/png', data: Buffer.from('not a picture') },
    { name: 'notes.txt', type: 'text/plain', data: Buffer.from('not a picture either') },
  ]);

  // A file of another kind never enters the tray: one notice says so.
  await page.locator('.toast', { hasText: '不支持的文件类型：notes.txt' }).waitFor();
  const items = page.locator('#queue-list .tray-item');
  await page.waitForFunction(() => {
    const list = [...document.querySelectorAll('#queue-list .tray-item')];
    return list.length === 3 && list.every((item) => item.dataset.status !== 'uploading');
  });
  assert.deepEqual(uploads, [{ path: '/api/upload_batch', status: 200 }], 'one batch request');
  assert.deepEqual(await items.evaluateAll((list) => list.map((item) => item.dataset.status)), ['pending', 'pending', 'failed']);
  // What the server refused keeps its card, with the server's reason.
  const reason = await items.nth(2).locator('.tray-error').textContent();
  assert.ok(reason, 'the refused file says why');
  await page.locator('.toast', { hasText: `broken.png：${reason}` }).waitFor();

  // Thumbnails are the stored copies, loaded from the server.
  const thumbs = items.locator('.tray-thumb img');
  await page.waitForFunction(() => [...document.querySelectorAll('#queue-list .tray-item[data-status="pending"] .tray-thumb img')]
    .every((img) => img.complete && img.naturalWidth > 0));
  const sources = await thumbs.evaluateAll((list) => list.slice(0, 2).map((img) => new URL(img.src).pathname));
  for (const src of sources) assert.match(src, /^\/uploads\/[0-9a-f]{32}\.png$/);
  const sizes = await thumbs.evaluateAll((list) => list.slice(0, 2).map((img) => [img.naturalWidth, img.naturalHeight]));
  assert.deepEqual(sizes, [[48, 24], [20, 40]]);

  // The first image on the stage, turned right: the viewer switches to the
  // rotated copy, which the server serves with its sides swapped.
  await items.nth(0).click();
  const viewer = page.locator('#viewer-image');
  await page.waitForFunction((src) => {
    const img = document.getElementById('viewer-image');
    return new URL(img.src).pathname === src && img.complete && img.naturalWidth === 48;
  }, sources[0]);
  const rotate = page.getByRole('button', { name: '向右旋转' });
  assert.equal(await rotate.isEnabled(), true);
  await rotate.click();
  await page.waitForFunction(() => {
    const img = document.getElementById('viewer-image');
    return /^\/uploads\/rotated_[0-9a-f]{32}\.png$/.test(new URL(img.src).pathname) && img.complete && img.naturalWidth === 24;
  });
  assert.equal(await viewer.evaluate((img) => img.naturalHeight), 48);
  const rotated = new URL(await viewer.getAttribute('src'), server.baseUrl).pathname;
  const served = await page.request.get(`${server.baseUrl}${rotated}`);
  assert.equal(served.status(), 200);
  assert.equal(served.headers()['content-type'], 'image/png');
  await page.waitForFunction((src) => document.querySelector('#queue-list .tray-item .tray-thumb img').getAttribute('src') === src, rotated);

  // Turned left again: back to the stored orientation, as another copy.
  await page.getByRole('button', { name: '向左旋转' }).click();
  await page.waitForFunction((previous) => {
    const img = document.getElementById('viewer-image');
    return img.getAttribute('src') !== previous && img.complete && img.naturalWidth === 48;
  }, rotated);

  // Zooming in from the fitted view shows a larger picture, and 100 % its own size.
  await page.getByRole('button', { name: '100%' }).click();
  assert.equal(await page.locator('#zoom-level').textContent(), '100%');
  await page.getByRole('button', { name: '放大' }).click();
  assert.equal(await page.locator('#zoom-level').textContent(), '125%');
  assert.equal(await viewer.evaluate((img) => img.getBoundingClientRect().width), 60);

  assert.deepEqual(console_errors, []);
}, { env });

browser_test('a single file goes through the single upload and a refusal is shown where it happened', async ({ page, server }) => {
  await open_signed_in_workbench(page, server);
  const seen = [];
  page.on('request', (req) => seen.push(new URL(req.url()).pathname));
  // Through the file picker this time.
  await page.locator('#file-input').setInputFiles([{ name: 'empty.png', mimeType: 'image/png', buffer: Buffer.alloc(0) }]);
  const item = page.locator('#queue-list .tray-item');
  await page.waitForFunction(() => document.querySelector('#queue-list .tray-item')?.dataset.status === 'failed');
  assert.equal(await item.locator('.tray-error').textContent(), '图片文件为空');
  assert.ok(seen.includes('/api/upload'));
  // The stage says why, instead of a broken picture.
  await item.click();
  await page.locator('#stage-failed').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#stage-failed-reason').textContent(), '图片文件为空');
  assert.equal(await page.locator('#viewer').isHidden(), true);
  // ... and nothing was stored that could be processed.
  assert.equal(await page.locator('#run-button').isDisabled(), true);
  assert.equal(await page.locator('#run-hint').textContent(), '这张图片未能导入，无法处理');
  assert.equal(await page.getByRole('button', { name: '向右旋转' }).isEnabled(), false, 'nothing stored to rotate');
}, { env });
