// The stage's viewer behaves like an image viewer: the plain wheel zooms
// around the pointer (Ctrl+wheel as well), zooming shows no native
// scrollbars, and another picture opens fitted, not at the old zoom.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test, open_signed_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { drop_files, png } from './pictures.mjs';

const fake = await start_fake_admin();
after(() => fake.stop());
const env = { ADMIN_SERVER_URL: fake.url };
const ACCOUNT = 'viewerfan';
const PASSWORD = 'Viewer-Fan-4';
await fake.add_account(ACCOUNT, PASSWORD);

// The picture's pixel under the viewport point (x, y), and the zoom label.
const under = (page, x, y) => page.evaluate(([px, py]) => {
  const img = document.getElementById('viewer-image');
  const box = img.getBoundingClientRect();
  return {
    x: ((px - box.left) / box.width) * img.naturalWidth,
    y: ((py - box.top) / box.height) * img.naturalHeight,
    label: document.getElementById('zoom-level').textContent,
  };
}, [x, y]);

browser_test('the wheel zooms around the pointer without scrollbars, and another picture opens fitted', async ({ page, server }) => {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await drop_files(page, [
    { name: 'wide.png', type: 'image/png', data: png(1600, 1000) },
    { name: 'small.png', type: 'image/png', data: png(300, 200) },
  ]);
  await page.waitForFunction(() => document.querySelectorAll('#queue-list .tray-item[data-status="pending"]').length === 2);
  await page.locator('#queue-list .tray-item').first().click();
  await page.waitForFunction(() => document.getElementById('viewer-image').naturalWidth === 1600);
  const fit_label = await page.locator('#zoom-level').textContent();
  const viewer = await page.locator('#viewer').boundingBox();
  const point = { x: viewer.x + viewer.width * 0.7, y: viewer.y + viewer.height * 0.4 };
  const before = await under(page, point.x, point.y);

  // The plain wheel zooms in, keeping the pixel under the pointer in place.
  await page.mouse.move(point.x, point.y);
  await page.mouse.wheel(0, -100);
  await page.waitForFunction((label) => document.getElementById('zoom-level').textContent !== label, fit_label);
  await page.mouse.wheel(0, -100);
  await page.mouse.wheel(0, -100);
  const zoomed = await under(page, point.x, point.y);
  assert.ok(parseInt(zoomed.label, 10) > parseInt(fit_label, 10), `${zoomed.label} is more than ${fit_label}`);
  assert.ok(Math.abs(zoomed.x - before.x) <= 3 && Math.abs(zoomed.y - before.y) <= 3,
    `the point under the pointer stays: ${JSON.stringify(before)} -> ${JSON.stringify(zoomed)}`);

  // No native scrollbars while zoomed.
  const bars = await page.evaluate(() => {
    const node = document.getElementById('viewer');
    return { x: node.offsetWidth - node.clientWidth, y: node.offsetHeight - node.clientHeight };
  });
  assert.deepEqual(bars, { x: 2, y: 2 }, 'only the 1px border on each side, no scrollbar');

  // Ctrl+wheel zooms too (out, here).
  await page.keyboard.down('Control');
  await page.mouse.wheel(0, 100);
  await page.keyboard.up('Control');
  await page.waitForFunction((label) => document.getElementById('zoom-level').textContent !== label, zoomed.label);
  assert.ok(parseInt(await page.locator('#zoom-level').textContent(), 10) < parseInt(zoomed.label, 10));

  // Another picture opens fitted.
  await page.locator('#queue-list .tray-item').nth(1).click();
  await page.waitForFunction(() => document.getElementById('viewer-image').naturalWidth === 300
    && document.getElementById('viewer-image').complete);
  assert.equal(await page.locator('#viewer').evaluate((node) => node.classList.contains('actual')), false);
  assert.equal(await page.locator('#view-fit').getAttribute('aria-pressed'), 'true');
}, { env });
