// Accounts through the page against the fake administration server:
// registration with an e-mail code, "remember me", signing a remembered
// account in without its password, switching between two remembered
// accounts in the header, and the notice of a sign-in that was only local.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import fs from 'node:fs/promises';
import path from 'node:path';
import { browser_test, expect_signed_in, new_context, sign_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';

const fake = await start_fake_admin();
after(() => fake.stop());
// Every page start spends one sign-in of the shared limiter's budget, and these
// tests start the page and sign in more often within a minute than a person
// would; the limiter has tests of its own.
const env = { ADMIN_SERVER_URL: fake.url, DISABLE_RATE_LIMIT: '1' };

async function open_page(context, server) {
  const page = await context.newPage();
  await page.goto(server.baseUrl);
  await page.locator('html[data-ready="true"]').waitFor({ state: 'attached' });
  return page;
}

const read_audit = (server) => fs.readFile(path.join(server.base_dir, 'audit.log'), 'utf8').catch(() => '');

async function switch_in_header(page, account) {
  await page.locator('#account-button').click();
  await page.locator('#account-list').getByRole('menuitemradio', { name: account }).click();
  await page.waitForFunction((name) => document.getElementById('account-name').textContent === name, account);
}

browser_test('registers through the page, signs in with "remember me" and switches between two remembered accounts', async ({ page, context, server, console_errors }) => {
  await fake.add_account('erin', 'Erin-Secret-5', { email: 'erin@example.com' });
  await page.goto(server.baseUrl);
  await page.locator('#login-form').waitFor({ state: 'visible' });

  // Registration with the e-mail code the fake "mailed".
  await page.getByRole('button', { name: '注册账号' }).click();
  const reg = page.locator('#register-form');
  await reg.waitFor({ state: 'visible' });
  await reg.locator('input[name="account"]').fill('dora');
  await reg.locator('input[name="password"]').fill('Dora-Secret-4');
  await reg.locator('input[name="confirm_password"]').fill('Dora-Secret-4');
  await reg.locator('input[name="email"]').fill('dora@example.com');
  const send = reg.getByRole('button', { name: '获取验证码' });
  await send.click();
  await page.waitForFunction(() => /秒后重试/.test(document.querySelector('#register-form [data-send-code]').textContent));
  assert.equal(await reg.locator('[data-send-code]').isDisabled(), true, 'the code button counts down');
  assert.equal((await reg.locator('[data-message]').textContent()).trim(), '验证码已发送');
  await reg.locator('input[name="code"]').fill(await fake.last_code('dora@example.com'));
  await reg.locator('button[type="submit"]').click();
  await expect_signed_in(page, 'dora');
  assert.equal((await fake.requests('/api/sync_user')).length, 1);

  // Restarting the page ends the browser session: signed out.
  await context.close();
  const browser = context.browser();
  let ctx = await new_context(browser);
  let p = await open_page(ctx, server);
  await p.locator('#login-form').waitFor({ state: 'visible' });
  assert.equal(await p.locator('#saved-accounts').isHidden(), true, 'nothing is remembered yet');
  await sign_in(p, 'dora', 'Dora-Secret-4', { remember: true });
  await expect_signed_in(p, 'dora');
  await ctx.close();

  // Next start: dora is offered without her password; erin signs in and is remembered.
  ctx = await new_context(browser);
  p = await open_page(ctx, server);
  const form = p.locator('#login-form');
  assert.equal(await form.locator('input[name="account"]').inputValue(), 'dora');
  assert.equal(await form.locator('input[name="password"]').inputValue(), '', 'a remembered password never reaches the page');
  assert.equal(await form.locator('input[name="password"]').getAttribute('placeholder'), '已保存密码，可直接登录');
  assert.deepEqual(await p.locator('.saved-account').evaluateAll((chips) => chips.map((c) => c.dataset.account)), ['dora']);
  await sign_in(p, 'erin', 'Erin-Secret-5', { remember: true });
  await expect_signed_in(p, 'erin');

  // The header switches between the two remembered accounts.
  await p.locator('#account-button').click();
  await p.locator('#account-list .menu-item-text').nth(1).waitFor();
  const names = await p.locator('#account-list .menu-item-text').allTextContents();
  assert.deepEqual(names, ['dora', 'erin']);
  await p.keyboard.press('Escape');
  await switch_in_header(p, 'dora');
  assert.equal((await p.request.get(`${server.baseUrl}/api/status`)).ok(), true);
  assert.equal((await (await p.request.get(`${server.baseUrl}/api/status`)).json()).user_account, 'dora');
  await switch_in_header(p, 'erin');
  assert.equal((await (await p.request.get(`${server.baseUrl}/api/status`)).json()).user_account, 'erin');
  await ctx.close();

  // A remembered account signs in from its chip, with no password typed: an
  // ordinary sign-in, audited as one.
  const audit_before = await read_audit(server);
  ctx = await new_context(browser);
  p = await open_page(ctx, server);
  await p.locator('.saved-account[data-account="dora"]').click();
  await expect_signed_in(p, 'dora');
  await ctx.close();
  const chip_lines = (await read_audit(server)).slice(audit_before.length);
  assert.match(chip_lines, /\bLOGIN \| account=dora \| session=/);
  assert.doesNotMatch(chip_lines, /SWITCH_ACCOUNT/);

  // Nothing the run handled as a secret reached the console, a diagnostic or the audit trail.
  let logs = server.output();
  for (const name of ['client_error.log', 'audit.log']) {
    logs += await fs.readFile(path.join(server.base_dir, name), 'utf8').catch(() => '');
  }
  assert.match(logs, /SWITCH_ACCOUNT \| account=dora/);
  for (const secret of ['Dora-Secret-4', 'Erin-Secret-5']) assert.equal(logs.includes(secret), false, `${secret} is in the logs`);
  const remembered = await fs.readFile(path.join(server.base_dir, 'remember.json'), 'utf8');
  assert.equal(remembered.includes('Dora-Secret-4'), false, 'remembered passwords are stored encrypted');
  assert.deepEqual(console_errors, []);
}, { env, timeout: 120000 });

browser_test('a sign-in that only the local copy confirmed says so in the header', async ({ page, context, server }) => {
  await fake.add_account('finn', 'Finn-Secret-6');
  await page.goto(server.baseUrl);
  await sign_in(page, 'finn', 'Finn-Secret-6', { remember: true });
  await expect_signed_in(page, 'finn');
  assert.equal(await page.locator('#account-remote').isHidden(), true, 'a confirmed sign-in shows no notice');
  await context.close();

  await fake.set_mode('refusing');
  try {
    const ctx = await new_context(context.browser());
    const p = await open_page(ctx, server);
    // Registration needs the server: the form says so before it is filled in.
    await p.getByRole('button', { name: '注册账号' }).click();
    const reg_message = p.locator('#register-form [data-message]');
    await reg_message.waitFor({ state: 'visible' });
    assert.equal(await reg_message.getAttribute('data-tone'), 'warning');
    await p.locator('#register-form').getByRole('button', { name: '已有账号，返回登录' }).click();

    await sign_in(p, 'finn', 'Finn-Secret-6');
    await expect_signed_in(p, 'finn');
    const pill = p.locator('#account-remote');
    await pill.waitFor({ state: 'visible' });
    assert.equal(await pill.textContent(), '本地登录');
    assert.match(await pill.getAttribute('title'), /已使用本机/);
    await p.locator('.toast-warning').waitFor({ state: 'visible' });
    await ctx.close();

    // The same notice for the remembered account's chip.
    const chip_ctx = await new_context(context.browser());
    const q = await open_page(chip_ctx, server);
    await q.locator('.saved-account[data-account="finn"]').click();
    await expect_signed_in(q, 'finn');
    await q.locator('#account-remote').waitFor({ state: 'visible' });
    await q.locator('.toast-warning').waitFor({ state: 'visible' });
    await chip_ctx.close();
  } finally {
    await fake.reset_scripts();
  }
}, { env, timeout: 90000 });

// A refused sign-in keeps the server's answer; only while the account server
// cannot be reached does a note beside it say so.
// (Port 1 of the loopback: nothing listens there, so connections are refused.
// A top-level await here would let the runner end the file's fakes early.)
for (const { name, admin, note } of [
  { name: 'the account server is down', admin: 'http://127.0.0.1:1', note: true },
  { name: 'the account server answers', admin: fake.url, note: false },
]) {
  browser_test(`a refused sign-in while ${name}`, async ({ page, server }) => {
    await page.goto(server.baseUrl);
    await sign_in(page, 'stranger', 'Stranger-Secret-1');
    await page.waitForFunction(() => document.querySelector('#login-form').getAttribute('aria-busy') === 'false'
      && document.querySelector('#login-form [data-message]').textContent !== '');
    const message = page.locator('#login-form [data-message]');
    if (note) await message.locator('.auth-admin-note').waitFor();
    assert.match(await message.textContent(), /^账号或密码错误/);
    const notes = await message.locator('.auth-admin-note').allTextContents();
    assert.equal(notes.length, note ? 1 : 0);
    if (note) assert.match(notes[0], /暂时无法连接账号服务器/);
  }, { env: { ...env, ADMIN_SERVER_URL: admin } });
}

browser_test('signing out of a remembered account offers it in the form at once', async ({ page, server }) => {
  await fake.add_account('hana', 'Hana-Secret-8');
  await page.goto(server.baseUrl);
  await sign_in(page, 'hana', 'Hana-Secret-8', { remember: true });
  await expect_signed_in(page, 'hana');
  // A reload keeps the session: the page never showed the sign-in form.
  await page.reload();
  await expect_signed_in(page, 'hana');

  await page.locator('#account-button').click();
  await page.locator('#account-signout').click();
  const form = page.locator('#login-form');
  await form.waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelector('#login-form input[name="account"]').value === 'hana');
  assert.equal(await form.locator('input[name="password"]').getAttribute('placeholder'), '已保存密码，可直接登录');
  assert.deepEqual(await page.locator('.saved-account').evaluateAll((chips) => chips.map((c) => c.dataset.account)), ['hana']);
  // And it signs in with the remembered password, no typing.
  await form.locator('button[type="submit"]').click();
  await expect_signed_in(page, 'hana');
}, { env });
