// The page at the smallest window size, 900×600: toasts stay off the sign-in
// form, and the stage title keeps a result's size whole.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test, expect_signed_in, sign_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { drop_files, png } from './pictures.mjs';

const fake = await start_fake_admin();
after(() => fake.stop());
const env = { ADMIN_SERVER_URL: fake.url };
const ACCOUNT = 'smallscreen-user';
const PASSWORD = 'Small-Screen-9';
await fake.add_account(ACCOUNT, PASSWORD);

const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

browser_test('at 900×600 a toast never covers the sign-in form, and the title keeps the picture size whole', async ({ page, server }) => {
  await page.goto(server.baseUrl);
  await sign_in(page, ACCOUNT, PASSWORD);
  await expect_signed_in(page, ACCOUNT);
  await drop_files(page, [{ name: 'batch_of_product_photos_from_the_spring_catalogue.png', type: 'image/png', data: png(4096, 64) }]);
  await page.locator('#queue-list .tray-item').first().click();
  // The stage shows the dropped picture first and the stored one once its
  // upload ends; the size is read when the stored one is on show.
  await page.waitForFunction(() => /^batch_of_product_photos_from_the_spring_catalogue\.png · 4096 × 64/.test(document.getElementById('stage-title').title));
  await page.waitForFunction(() => document.querySelector('#stage-title .stage-size')?.textContent === '4096 × 64');
  const size = await page.locator('#stage-title .stage-size').evaluate((node) => node.scrollWidth <= node.clientWidth);
  assert.equal(size, true, 'the size is not cut');
  // The name keeps room for a dozen characters beside the viewer's buttons
  // (read once the title has settled: it is drawn again as the stored
  // picture's details arrive).
  const room = () => page.locator('#stage-title .stage-name').evaluate((node) => node.clientWidth);
  await page.waitForFunction(() => (document.querySelector('#stage-title .stage-name')?.clientWidth ?? 0) >= 120, null, { timeout: 5000 })
    .catch(async () => assert.fail(`the picture's name has ${await room()} px`));

  // Signing out shows a toast over the sign-in screen.
  await page.locator('#account-button').click();
  await page.locator('#account-signout').click();
  const toast = page.locator('.toast', { hasText: '已退出登录' });
  await toast.waitFor();
  await page.locator('#login-form').waitFor({ state: 'visible' });
  const card = await page.locator('.auth-card').boundingBox();
  const box = await toast.boundingBox();
  assert.ok(!overlap(card, box), `the toast ${JSON.stringify(box)} covers the sign-in card ${JSON.stringify(card)}`);
}, { env, viewport: { width: 900, height: 600 } });

browser_test('at 900×600 tool parameters below the fold carry a scroll hint that goes at the end', async ({ page, server }) => {
  await page.goto(server.baseUrl);
  await sign_in(page, ACCOUNT, PASSWORD);
  await expect_signed_in(page, ACCOUNT);
  await page.locator('[data-tool="ultra_upscale"]').click();
  const panel = page.locator('#options-scroll');
  const overflows = await panel.evaluate((node) => node.scrollHeight > node.clientHeight);
  assert.equal(overflows, true, 'this tool\'s parameters do not fit at 900×600');
  await page.waitForFunction(() => document.querySelector('#options-scroll').classList.contains('has-more'));
  const hint = await panel.evaluate((node) => getComputedStyle(node, '::after').content);
  assert.match(hint, /更多参数/);
  await panel.evaluate((node) => { node.scrollTop = node.scrollHeight; });
  await page.waitForFunction(() => !document.querySelector('#options-scroll').classList.contains('has-more'));
}, { env, viewport: { width: 900, height: 600 } });
