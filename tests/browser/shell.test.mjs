// The page frame as served by the real program: title, tool rail, sign-in
// screen, nonce and asset stamps, and the layout at the smallest window size.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { browser_test } from './harness.mjs';

async function tools_of(server) {
  const res = await fetch(`${server.baseUrl}/api/tools`);
  assert.equal(res.status, 200);
  return res.json();
}

browser_test('shows the title, the tool rail from /api/tools and the sign-in screen', async ({ page, server, console_errors }) => {
  const tools = await tools_of(server);
  await page.goto(server.baseUrl);
  assert.equal(await page.title(), 'Quorvane');

  const rail = page.locator('#tool-list .tool');
  await rail.first().waitFor();
  // Every tool of the table, and the image workspace's entry of the page's own.
  const entries = { ...tools, img2img_workspace: { name: 'AI 图像工作台' } };
  assert.equal(await rail.count(), Object.keys(entries).length);
  const shown = await rail.evaluateAll((buttons) => buttons.map((b) => ({
    key: b.dataset.tool,
    name: b.querySelector('.tool-name').textContent,
    icon: b.querySelector('.tool-icon').innerHTML,
  })));
  assert.deepEqual(shown.map((t) => t.name).sort(), Object.values(entries).map((t) => t.name).sort());
  for (const tool of shown) assert.equal(tool.name, entries[tool.key].name);
  // Every tool has an icon of its own (the table's characters repeat).
  assert.equal(new Set(shown.map((t) => t.icon)).size, shown.length, 'no two tools share an icon');
  for (let i = 0; i < shown.length; i += 1) assert.ok(await rail.nth(i).isVisible(), `${shown[i].name} is visible`);

  const login = page.locator('#login-form');
  await login.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#auth-title').textContent(), '登录 Quorvane');
  assert.ok(await login.locator('input[name="account"]').isVisible());
  assert.ok(await login.locator('input[name="password"]').isVisible());
  assert.ok(await login.locator('input[name="remember"]').isVisible());
  assert.ok(await page.getByRole('button', { name: '注册账号' }).isVisible());
  assert.ok(await page.getByRole('button', { name: '忘记密码' }).isVisible());
  assert.equal(await page.locator('#workbench').evaluate((node) => node.inert), true, 'workbench is inert behind the sign-in screen');

  await page.locator('html[data-ready="true"]').waitFor({ state: 'attached' });
  assert.deepEqual(console_errors, []);
});

browser_test('shows a tool\'s description on hover and selects it on click', async ({ page, server }) => {
  const tools = await tools_of(server);
  await page.goto(server.baseUrl);
  await page.locator('html[data-ready="true"]').waitFor({ state: 'attached' });
  // Put the sign-in layer aside as a signed-in page would.
  await page.evaluate(() => {
    document.getElementById('auth-layer').hidden = true;
    document.getElementById('workbench').inert = false;
  });
  const tool = page.locator('#tool-list .tool').nth(2);
  const key = await tool.getAttribute('data-tool');
  await tool.hover();
  const tip = page.locator('#tooltip');
  await tip.waitFor({ state: 'visible' });
  assert.equal(await tip.textContent(), tools[key].desc);
  const tip_box = await tip.boundingBox();
  const tool_box = await tool.boundingBox();
  assert.ok(tip_box.x >= tool_box.x + tool_box.width, 'the description opens beside the rail');

  await tool.click();
  assert.equal(await tool.getAttribute('aria-checked'), 'true');
  assert.equal(await page.locator('#options-name').textContent(), tools[key].name);
  assert.equal(await page.locator('#options-desc').textContent(), tools[key].desc);
  await page.mouse.move(700, 450);
  await tip.waitFor({ state: 'hidden' });
});

browser_test('carries a 43-character nonce, stamps its assets and sends the nonce only on nonce routes', async ({ page, server }) => {
  const requests = [];
  const responses = [];
  page.on('request', (req) => requests.push(req));
  page.on('response', (res) => responses.push({ url: new URL(res.url()).pathname, status: res.status() }));

  await page.goto(server.baseUrl);
  await page.locator('html[data-ready="true"]').waitFor({ state: 'attached' });

  const nonce = await page.locator('meta[name="app-nonce"]').getAttribute('content');
  assert.match(nonce, /^[A-Za-z0-9_-]{43}$/);

  // The stamp is the newest modification time, in whole seconds, of the
  // three stamped files of the running copy.
  let newest = 0;
  for (const rel of ['js/main.js', 'js/img2img-workspace.js', 'css/style.css']) {
    const stat = await fs.stat(path.join(server.base_dir, 'static', rel));
    newest = Math.max(newest, Math.floor(stat.mtimeMs / 1000));
  }
  const css = await page.locator('link[rel="stylesheet"]').getAttribute('href');
  const js = await page.locator('script[type="module"]').getAttribute('src');
  assert.equal(css, `/static/css/style.css?v=${newest}`);
  assert.equal(js, `/static/js/main.js?v=${newest}`);

  // Every script module, the workspace placeholder among them, loaded.
  const statics = responses.filter((r) => r.url.startsWith('/static/'));
  assert.ok(statics.some((r) => r.url === '/static/js/img2img-workspace.js'), 'img2img-workspace.js was loaded');
  assert.deepEqual(statics.filter((r) => r.status !== 200), []);

  const api_calls = requests.filter((req) => new URL(req.url()).pathname.startsWith('/api/'));
  const start = api_calls.find((req) => new URL(req.url()).pathname === '/api/auto_login_start');
  assert.ok(start, 'the page asks for the automatic sign-in at start');
  assert.equal((await start.allHeaders())['x-app-nonce'], nonce);
  for (const req of api_calls.filter((r) => ['/api/tools', '/api/status'].includes(new URL(r.url()).pathname))) {
    assert.equal((await req.allHeaders())['x-app-nonce'], undefined, `${req.url()} carries no nonce`);
  }
});

browser_test('a sign-in attempt always ends in a visible message', async ({ page, server }) => {
  await page.goto(server.baseUrl);
  const form = page.locator('#login-form');
  await form.waitFor({ state: 'visible' });
  await form.locator('input[name="account"]').fill('nobody');
  await form.locator('input[name="password"]').fill('not-a-password');
  // Enter in the password field sends the form, as a user would.
  await form.locator('input[name="password"]').press('Enter');
  const message = form.locator('[data-message]');
  await message.waitFor({ state: 'visible' });
  assert.notEqual((await message.textContent()).trim(), '');
  assert.equal(await form.locator('button[type="submit"]').isEnabled(), true, 'the form can be sent again');
});

browser_test('fits a 900x600 window without overflow', async ({ page, server }) => {
  await page.goto(server.baseUrl);
  await page.locator('#tool-list .tool').first().waitFor();
  await page.locator('#login-form').waitFor({ state: 'visible' });

  const layout = await page.evaluate(() => {
    const box = (sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    return {
      scroll_width: document.documentElement.scrollWidth,
      scroll_height: document.documentElement.scrollHeight,
      parts: Object.fromEntries(['.topbar', '.rail', '.stage', '.options', '.tray', '.auth-card', '#run-button', '#tool-list .tool:last-child']
        .map((sel) => [sel, box(sel)])),
    };
  });
  assert.ok(layout.scroll_width <= 900, `page is ${layout.scroll_width}px wide`);
  assert.ok(layout.scroll_height <= 600, `page is ${layout.scroll_height}px high`);
  for (const [sel, r] of Object.entries(layout.parts)) {
    assert.ok(r.width > 0 && r.height > 0, `${sel} has a size`);
    assert.ok(r.left >= 0 && r.top >= 0 && r.right <= 900 && r.bottom <= 600, `${sel} lies inside the window: ${JSON.stringify(r)}`);
  }
  assert.ok(layout.parts['.stage'].width >= 360, 'the stage keeps a useful width');
}, { viewport: { width: 900, height: 600 } });
