// The RunningHub key manager on the real program, against the fake RunningHub:
// keys are added, selected, renamed and deleted through the page, balances
// come from the fake, and after the whole run no plain key is found in any
// answer the page received, the page's console, the server's output or any
// file the program wrote (the key file holds tokens only).
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after } from 'node:test';
import { browser_test, open_signed_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { start_fake_runninghub } from './fake_runninghub.mjs';

const admin = await start_fake_admin();
const runninghub = await start_fake_runninghub();
after(() => Promise.all([admin.stop(), runninghub.stop()]));

const ACCOUNT = 'keyholder';
const PASSWORD = 'Keyholder-Secret-7';
await admin.add_account(ACCOUNT, PASSWORD);

const STUDIO_KEY = 'rh-studio-0123456789abcdef';
const HOME_KEY = 'rh-home-fedcba9876543210';
const REVOKED_KEY = 'rh-revoked-55555555aaaa';
await runninghub.add_key(STUDIO_KEY, 88);
await runninghub.add_key(HOME_KEY, 150.5);
await runninghub.add_key(REVOKED_KEY, 10, { revoked: true });

const env = { ADMIN_SERVER_URL: admin.url, LUMIDREL_RH_BASE: runninghub.url };

const masked = (key) => `${key.slice(0, 6)}***${key.slice(-4)}`;

// Every file below dir, except the key file itself, as raw bytes.
async function written_files(dir) {
  const out = [];
  for (const entry of await fs.readdir(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    out.push({ file, bytes: await fs.readFile(file) });
  }
  return out;
}

browser_test('adds two keys, selects the second, shows masked keys and balances, renames and deletes one', async ({ page, server, console_errors }) => {
  // Everything the page is told, to look for keys in afterwards.
  const answers = [];
  page.on('response', async (response) => {
    try {
      answers.push(`${response.url()} ${await response.text()}`);
    } catch {
      // Bodies of redirects and aborted requests cannot be read; they carry nothing.
    }
  });
  const console_lines = [];
  page.on('console', (msg) => console_lines.push(msg.text()));

  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  const chip = page.locator('#rh-key-button');
  await page.waitForFunction(() => document.getElementById('rh-balance').textContent === '添加密钥');

  // ---- add two keys ---------------------------------------------------------------
  await chip.click();
  const dialog = page.locator('#dialog');
  await dialog.getByText('还没有 RunningHub 密钥', { exact: false }).waitFor();
  const add = dialog.locator('#rh-key-add');
  await add.locator('input[name="name"]').fill('工作室');
  await add.locator('input[name="api_key"]').fill(STUDIO_KEY);
  await add.locator('button[type="submit"]').click();
  const rows = dialog.locator('#rh-key-list .key-row');
  await rows.first().waitFor();
  // A key that is too short is refused where it was typed; the list stays.
  await add.locator('input[name="api_key"]').fill('short');
  await add.locator('button[type="submit"]').click();
  await add.getByText('API Key 长度不正确').waitFor();
  assert.equal(await rows.count(), 1);

  await add.locator('input[name="api_key"]').fill(HOME_KEY);
  await add.locator('button[type="submit"]').click();
  await page.waitForFunction(() => document.querySelectorAll('#rh-key-list .key-row').length === 2);

  const studio = rows.filter({ hasText: '工作室' });
  const home = rows.filter({ hasText: 'RH Key 1' });  // unnamed: the first free default name
  assert.equal(await studio.locator('.key-masked').textContent(), masked(STUDIO_KEY));
  assert.equal(await home.locator('.key-masked').textContent(), masked(HOME_KEY));
  // The first key added is the selected one; each row shows its own balance.
  await studio.getByText('使用中').waitFor();
  await studio.getByText('余额 88').waitFor();
  await home.getByText('余额 150.5').waitFor();

  // ---- select the second: the header follows ------------------------------------------
  await home.getByRole('button', { name: '设为使用' }).click();
  await home.getByText('使用中').waitFor();
  assert.equal(await studio.getByText('使用中').count(), 0);
  await page.waitForFunction(() => document.getElementById('rh-balance').textContent === '余额 150.5');

  // ---- rename the first ------------------------------------------------------------------
  await studio.getByRole('button', { name: '重命名' }).click();
  const rename = dialog.locator('.key-inline input');
  await rename.fill('备用');
  await rename.press('Enter');
  const spare = rows.filter({ hasText: '备用' });
  await spare.waitFor();
  assert.equal(await spare.locator('.key-masked').textContent(), masked(STUDIO_KEY), 'renaming keeps the key');

  // ---- delete the selected one: the other takes over ---------------------------------
  const selected = rows.filter({ hasText: 'RH Key 1' });
  await selected.getByRole('button', { name: '删除' }).click();
  await selected.getByRole('button', { name: '确认删除' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#rh-key-list .key-row').length === 1);
  await rows.first().getByText('使用中').waitFor();
  assert.equal(await rows.first().locator('.key-name').textContent(), '备用');
  await page.waitForFunction(() => document.getElementById('rh-balance').textContent === '余额 88');

  // ---- a key RunningHub refuses shows its own failure, the other its balance ----------
  await add.locator('input[name="api_key"]').fill(REVOKED_KEY);
  await add.locator('button[type="submit"]').click();
  const revoked = rows.filter({ hasText: masked(REVOKED_KEY) });
  await revoked.locator('.key-balance.error').waitFor();
  await rows.filter({ hasText: '备用' }).getByText('余额 88').waitFor();

  // The key list as the server now holds it (the deleted key's default name is free again).
  const listed = await page.evaluate(async () => (await fetch('/api/rh-keys')).json());
  assert.deepEqual(listed.keys.map((k) => [k.name, k.masked, k.selected]),
    [['备用', masked(STUDIO_KEY), true], ['RH Key 1', masked(REVOKED_KEY), false]]);

  // ---- no plain key anywhere but in requests to RunningHub -----------------------------
  await page.keyboard.press('Escape');
  const keys = [STUDIO_KEY, HOME_KEY, REVOKED_KEY];
  const places = [
    ...answers.map((text, i) => ({ where: `answer ${i}`, text })),
    ...console_lines.map((text, i) => ({ where: `console line ${i}`, text })),
    { where: 'server output', text: server.output() },
    ...(await written_files(server.base_dir)).map(({ file, bytes }) => ({ where: file, text: bytes.toString('latin1') })),
  ];
  assert.ok(places.some(({ where }) => where.endsWith('user_rh_keys.json')), 'the key file was written');
  for (const { where, text } of places) {
    for (const key of keys) assert.ok(!text.includes(key), `${where} contains a plain key`);
  }
  // The keys did reach RunningHub: the balance calls carried them.
  const calls = await runninghub.requests('/uc/openapi/accountStatus');
  for (const key of keys) {
    assert.ok(calls.some((call) => call.authorization === `Bearer ${key}`), 'RunningHub was asked for each balance');
  }
  assert.deepEqual(console_errors, []);
}, { env, timeout: 90000 });

browser_test('a key being typed keeps its text and focus when the balances arrive', async ({ page, server }) => {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  // One key already there, whose balance comes late.
  const added = await page.evaluate(async (api_key) => (await fetch('/api/rh-keys', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ api_key }),
  })).status, STUDIO_KEY);
  assert.equal(added, 200);
  await runninghub.set_delay('/uc/openapi/accountStatus', 1500, { once: true });
  await page.locator('#rh-key-button').click();
  const dialog = page.locator('#dialog');
  await dialog.getByText('查询余额…').waitFor();
  const field = dialog.locator('#rh-key-add input[name="api_key"]');
  await field.click();
  await page.keyboard.type(HOME_KEY.slice(0, 8));
  await dialog.getByText('余额 88').waitFor();
  await page.keyboard.type(HOME_KEY.slice(8));
  assert.equal(await field.inputValue(), HOME_KEY);
  assert.equal(await field.evaluate((node) => node === document.activeElement), true);
}, { env });

browser_test('a refused key is named in words when added, and the run panel offers the working key with one click', async ({ page, server }) => {
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await page.locator('#rh-key-button').click();
  const dialog = page.locator('#dialog');
  const add = dialog.locator('#rh-key-add');
  await add.locator('input[name="name"]').fill('旧密钥');
  await add.locator('input[name="api_key"]').fill(REVOKED_KEY);
  await add.locator('button[type="submit"]').click();

  // Saved as given, and checked at once: the form says in words that
  // RunningHub refuses it, and the row does not show the raw code.
  const message = add.locator('.form-message');
  await page.waitForFunction(() => /RunningHub 不接受这个密钥/.test(document.querySelector('#rh-key-add .form-message').textContent));
  assert.equal(await message.getAttribute('data-tone'), 'warning');
  const rows = dialog.locator('#rh-key-list .key-row');
  const old = rows.filter({ hasText: '旧密钥' });
  await old.locator('.key-balance.refused').waitFor();
  assert.equal(await old.locator('.key-balance').textContent(), 'RunningHub 不接受此密钥');
  assert.doesNotMatch(await dialog.textContent(), /APIKEY_INVALID/);

  // A working key added afterwards does not take over (the first stays selected).
  await add.locator('input[name="name"]').fill('工作室');
  await add.locator('input[name="api_key"]').fill(STUDIO_KEY);
  await add.locator('button[type="submit"]').click();
  await rows.filter({ hasText: '工作室' }).getByText('余额 88').waitFor();
  await old.getByText('使用中').waitFor();
  assert.equal(await message.textContent(), '', 'a key RunningHub accepts gets no warning');
  await page.keyboard.press('Escape');

  // Before a run: the header and the run panel say the key in use is refused
  // and offer the working one.
  await page.waitForFunction(() => document.getElementById('rh-balance').textContent === '密钥无效');
  const notice = page.locator('#key-notice');
  await notice.waitFor({ state: 'visible' });
  assert.match(await notice.textContent(), /不接受正在使用的密钥“旧密钥”/);
  await notice.getByRole('button', { name: '改用“工作室”' }).click();
  await page.waitForFunction(() => document.getElementById('rh-balance').textContent === '余额 88');
  await notice.waitFor({ state: 'hidden' });
  const listed = await page.evaluate(async () => (await fetch('/api/rh-keys')).json());
  assert.deepEqual(listed.keys.map((k) => [k.name, k.selected]), [['旧密钥', false], ['工作室', true]]);
}, { env });
