// The workbench as a new user meets it, on the real program: fit shows a tall
// picture whole, the queue empties (and comes back with undo) and answers the
// arrow keys, a tool that cannot run yet says so instead of failing, the
// tutorial opens, a slow sign-in can be called off, and signing out stays
// signed out across a reload.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { browser_test, expect_signed_in, open_signed_in, sign_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { drop_files, png } from './pictures.mjs';

const fake = await start_fake_admin();
after(() => fake.stop());
const env = { ADMIN_SERVER_URL: fake.url };
const ACCOUNT = 'newcomer';
const PASSWORD = 'Newcomer-Secret-7';
await fake.add_account(ACCOUNT, PASSWORD);

async function queue_states(page) {
  return page.locator('#queue-list .tray-item').evaluateAll((list) => list.map((item) => item.dataset.status));
}

async function drop_and_wait(page, files) {
  await drop_files(page, files);
  await page.waitForFunction((n) => {
    const list = [...document.querySelectorAll('#queue-list .tray-item')];
    return list.length === n && list.every((item) => item.dataset.status === 'pending');
  }, files.length);
}

browser_test('fit shows a tall image whole and tells its zoom; the queue clears with undo and follows the arrow keys', async ({ page, server, console_errors }) => {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await drop_and_wait(page, [
    { name: 'tall.png', type: 'image/png', data: png(600, 1500) },
    { name: 'wide.png', type: 'image/png', data: png(90, 30) },
    { name: 'third.png', type: 'image/png', data: png(40, 40) },
    { name: 'fourth.png', type: 'image/png', data: png(30, 50) },
  ]);

  // ---- fit: the whole tall picture inside the viewer, the label truthful -------
  await page.locator('#queue-list .tray-item').first().click();
  await page.waitForFunction(() => {
    const img = document.getElementById('viewer-image');
    return img.complete && img.naturalHeight === 1500;
  });
  const fit = await page.evaluate(() => {
    const viewer = document.getElementById('viewer').getBoundingClientRect();
    const image = document.getElementById('viewer-image').getBoundingClientRect();
    return { viewer, image, label: document.getElementById('zoom-level').textContent };
  });
  assert.ok(fit.image.top >= fit.viewer.top - 0.5 && fit.image.bottom <= fit.viewer.bottom + 0.5, 'the whole height shows');
  assert.ok(fit.image.left >= fit.viewer.left - 0.5 && fit.image.right <= fit.viewer.right + 0.5, 'the whole width shows');
  assert.ok(Math.abs(fit.image.height - (fit.viewer.height - 2)) <= 2, 'a tall image fills the height');
  assert.equal(fit.label, `${Math.round((fit.image.height / 1500) * 100)}%`);

  // Ctrl+= zooms the viewer (not the page); Ctrl+0 fits again.
  await page.locator('#viewer').click();
  await page.keyboard.press('Control+Equal');
  await page.waitForFunction(() => document.getElementById('viewer').classList.contains('actual'));
  assert.equal(await page.evaluate(() => window.devicePixelRatio), 1, 'the page itself kept its zoom');
  await page.keyboard.press('Control+Digit0');
  await page.waitForFunction((label) => document.getElementById('zoom-level').textContent === label, fit.label);
  // Ctrl+1 shows the picture's own pixels (the 100% button's shortcut).
  await page.keyboard.press('Control+Digit1');
  await page.waitForFunction(() => document.getElementById('zoom-level').textContent === '100%');
  await page.keyboard.press('Control+Digit0');
  await page.waitForFunction((label) => document.getElementById('zoom-level').textContent === label, fit.label);

  // ---- arrow keys walk the queue ---------------------------------------------------
  await page.locator('#queue-list .tray-item').first().focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator('#queue-list .tray-item[aria-selected="true"] .tray-name').textContent(), 'third.png');
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.tray-name')?.textContent), 'third.png');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.locator('#stage-title .stage-name').textContent(), 'wide.png');

  // ---- clear the queue, then undo --------------------------------------------------
  await page.getByRole('button', { name: '清空队列' }).click();
  assert.deepEqual(await queue_states(page), [], 'every item is gone');
  await page.locator('#queue-empty').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#dropzone').isVisible(), true, 'the stage is empty again');
  await page.locator('.toast', { hasText: '已清空队列（4 张）' }).getByRole('button', { name: '撤销' }).click();
  assert.deepEqual(await page.locator('#queue-list .tray-name').allTextContents(),
    ['tall.png', 'wide.png', 'third.png', 'fourth.png']);
  assert.deepEqual(console_errors, []);
}, { env });

browser_test('identical notices merge; the tutorial opens', async ({ page, server }) => {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await drop_and_wait(page, [{ name: 'one.png', type: 'image/png', data: png(32, 32) }]);

  // Two refusals of the same kind show as one notice counting two.
  for (let i = 0; i < 2; i += 1) await drop_files(page, [{ name: 'notes.txt', type: 'text/plain', data: Buffer.from('x') }]);
  const notice = page.locator('.toast', { hasText: '不支持的文件类型：notes.txt' });
  await notice.locator('.toast-count', { hasText: '×2' }).waitFor();
  assert.equal(await notice.count(), 1);

  await page.getByRole('button', { name: '使用教程' }).click();
  await page.locator('#dialog .tutorial', { hasText: 'Quorvane 使用教程' }).waitFor();
  assert.equal(await page.locator('#dialog .dialog-error').count(), 0);
}, { env });

browser_test('a sign-in the server does not answer can be called off, and signing out survives a reload', async ({ page, server }) => {
  await page.goto(server.baseUrl);
  await fake.set_mode('silent');
  try {
    await sign_in(page, ACCOUNT, PASSWORD);
    const submit = page.locator('#login-form button[type="submit"]');
    await page.waitForFunction(() => /正在登录… \d+ 秒/.test(document.querySelector('#login-form button[type="submit"]').textContent));
    await page.getByRole('button', { name: '取消登录' }).click();
    await page.locator('#login-form').getByText('已取消登录').waitFor();
    assert.equal(await submit.isEnabled(), true, 'the form can be sent again');
    assert.equal(await submit.textContent(), '登录');
  } finally {
    await fake.set_mode('normal');
  }

  // Remembered with automatic sign-in, then signed out from the account menu.
  const form = page.locator('#login-form');
  await form.locator('input[name="password"]').fill(PASSWORD);
  await form.locator('input[name="remember"]').check();
  await form.locator('input[name="auto_login"]').check();
  await form.locator('button[type="submit"]').click();
  await expect_signed_in(page, ACCOUNT);
  await page.locator('#account-button').click();
  assert.equal(await page.locator('#account-current .menu-current-name').textContent(), ACCOUNT);
  await page.getByRole('menuitem', { name: '退出登录' }).click();
  await page.locator('#login-form').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#account-name').textContent(), '未登录');
  const status = await page.evaluate(async () => (await fetch('/api/status')).json());
  assert.notEqual(status.verified, true, 'the server ended the session');

  // A reload does not sign the user straight back in.
  await page.reload();
  await page.locator('#login-form').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  assert.equal(await page.locator('#auth-layer').isVisible(), true);
}, { env });
