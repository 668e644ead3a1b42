// The page and the local server: the rail tells whether the server answers
// (and picks up by itself when it is back), and the page asks only for routes
// the server serves.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test, open_signed_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';

const fake = await start_fake_admin();
after(() => fake.stop());
const env = { ADMIN_SERVER_URL: fake.url, DISABLE_RATE_LIMIT: '1' };
const ACCOUNT = 'railwatcher';
const PASSWORD = 'Rail-Watcher-3';
await fake.add_account(ACCOUNT, PASSWORD);

const service_state = (page) => page.evaluate(() => ({
  state: document.getElementById('service-state').dataset.state,
  text: document.getElementById('service-state-text').textContent,
}));

browser_test('the rail says when the local server stops and reconnects when it is back', async ({ page, server }) => {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  assert.deepEqual(await service_state(page), { state: 'ok', text: '本地服务已连接' });

  await server.halt();
  // Nothing is clicked: the page finds out by itself.
  await page.waitForFunction(() => document.getElementById('service-state').dataset.state === 'error', null, { timeout: 15000 });
  const down = await service_state(page);
  assert.notEqual(down.text, '本地服务已连接');
  assert.match(down.text, /未响应/);

  await server.resume();
  await page.waitForFunction(() => document.getElementById('service-state').dataset.state === 'ok', null, { timeout: 15000 });
  assert.equal((await service_state(page)).text, '本地服务已连接');
  await page.locator('.toast', { hasText: '本地服务已重新连接' }).waitFor();
}, { env });

browser_test('asks only for routes the server serves', async ({ page, server }) => {
  const missing = [];
  page.on('response', (res) => {
    const url = new URL(res.url());
    if (url.pathname.startsWith('/api/') && res.status() === 404) missing.push(url.pathname);
  });
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await page.locator('html[data-ready="true"]').waitFor({ state: 'attached' });

  // The header's menus and dialogs each load what they show.
  await page.locator('#account-button').click();
  await page.locator('#account-list .menu-item, #account-list .menu-empty:not(:has-text("正在加载"))').first().waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#rh-key-button').click();
  await page.getByRole('dialog').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#tutorial-button').click();
  await page.locator('.tutorial').waitFor();
  await page.keyboard.press('Escape');
  await page.waitForLoadState('networkidle');
  assert.deepEqual(missing, []);
}, { env });
