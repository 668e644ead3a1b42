// The image workspace when steps fail, on the real program against the fake
// administration server and edge gateway: transient failures while results
// are imported are tried again until every picture is stored, a failed crop
// keeps the uncropped picture, edge statuses of every spelling end the
// following and a job that never ends is given up after the time limit, a
// server job survives a page reload and a program restart, a job whose
// reading failed is recovered from its history row, the gallery forgets a
// result only when its file is gone, and results past the gallery's cap are
// shown in the history.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import { after } from 'node:test';
import { browser_test, expect_signed_in, open_signed_in, set_browser_args, sign_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { drop_files, png } from './pictures.mjs';

const fake = await start_fake_admin();
after(() => fake.stop());
set_browser_args([`--ignore-certificate-errors-spki-list=${fake.edge.spki}`]);
const env = { ADMIN_SERVER_URL: fake.url, LUMIDREL_TEST_EXTRA_CA_FILE: fake.edge.ca_file };

const ACCOUNT = 'mender';
const PASSWORD = 'Mender-Secret-7';
await fake.add_account(ACCOUNT, PASSWORD);
await fake.image.set_config('v1', {
  models: [{
    id: 'image-pro', name: '图像专业版', model_config_id: 'cfg-12', resolutions: ['1K'], ratios: ['1:1'], max_count: 2,
    supports_mask: true, supports_references: false, max_references: 0,
  }],
});

async function open_workspace(page) {
  await page.locator('#tool-list .tool[data-tool="img2img_workspace"]').click();
  // The models have arrived (the form may still hold a prompt from before).
  await page.waitForFunction(() => {
    const text = document.getElementById('img2img-hint').textContent;
    return text && !text.startsWith('正在读取');
  });
}

async function start(page, server) {
  await fake.edge.set_origins([server.baseUrl]);
  await open_signed_in(page, server, ACCOUNT, PASSWORD);
  await open_workspace(page);
}

async function run(page, prompt, { count = 1 } = {}) {
  await page.locator('#img2img-prompt').fill(prompt);
  if (count > 1) await page.locator('#img2img-count').selectOption(String(count));
  await page.waitForFunction(() => !document.getElementById('img2img-run').disabled);
  await page.locator('#img2img-run').click();
}

async function gallery(page) {
  return page.locator('#img2img-result-list .result-thumb').evaluateAll((nodes) => nodes.map((node) => node.dataset.filename));
}

async function wait_for_results(page, count, timeout = 30000) {
  await page.waitForFunction((n) => document.querySelectorAll('#img2img-result-list .result-thumb').length === n, count, { timeout });
}

// [width, height] of each stored result, read from the local store.
async function sizes(page, names) {
  return page.evaluate(async (list) => Promise.all(list.map(async (name) => {
    const blob = await (await fetch(`/api/img2img/local-results/${encodeURIComponent(name)}`)).blob();
    const bitmap = await createImageBitmap(blob);
    return [bitmap.width, bitmap.height];
  })), names);
}

async function until(read, done, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const value = await read();
    if (done(value)) return value;
    if (Date.now() > deadline) throw new Error(`never saw ${what}: ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

browser_test('a 429 and a 5xx while importing are tried again, a failed crop keeps the uncropped result, and nothing is reported lost', async ({ page, server }) => {
  await fake.image.set_edge_unsupported(false);
  let imports = 0;
  await page.route('**/api/img2img/import-result', (route) => {
    imports += 1;
    if (imports === 1) return route.fulfill({ status: 429, headers: { 'Retry-After': '1' }, contentType: 'application/json', body: JSON.stringify({ error: '请求过于频繁，请稍后再试' }) });
    if (imports === 2) return route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: '服务暂不可用' }) });
    return route.continue();
  });
  let crops = 0;
  await page.route('**/api/img2img/crop-result**', (route) => {
    crops += 1;
    if (crops === 2) return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: '裁切区域无效', code: 'INVALID_REQUEST' }) });
    return route.continue();
  });
  await start(page, server);
  await drop_files(page, [{ name: 'portrait.png', type: 'image/png', data: png(70, 100) }]);
  await page.waitForFunction(() => document.querySelector('#img2img-panel .main-meta')?.textContent === '未涂抹遮罩');
  await page.locator('#img2img-preserve').check();
  await run(page, '两张都要留下', { count: 2 });
  await wait_for_results(page, 2);
  await page.locator('.toast', { hasText: '裁切失败' }).waitFor();

  // Newest first: the second result kept uncropped, the first cropped back.
  const files = await gallery(page);
  assert.deepEqual(await sizes(page, files), [[64, 48], [64, 46]]);
  const request_id = await page.evaluate(() => JSON.parse(localStorage.getItem('lumidrel.img2img.results:mender'))[0].request_id);
  const reports = await until(async () => (await fake.requests('/api/image-generation/client-reports')).map((r) => JSON.parse(r.body)).filter((b) => b.request_id === request_id),
    (list) => list.length >= 2, 'two persistence reports');
  assert.deepEqual(reports.map((r) => r.event), ['persist_ok', 'persist_ok']);
  assert.ok(imports >= 4, 'the refused imports were tried again');
}, { env });

browser_test('a result the program cannot fetch is downloaded by the page and handed over', async ({ page, server }) => {
  await fake.image.set_edge_unsupported(false);
  await page.route('**/api/img2img/import-result', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ error: '结果导入失败', code: 'INVALID_RESULT' }) }));
  await start(page, server);
  await run(page, '由页面取回');
  await wait_for_results(page, 1);
  assert.deepEqual(await sizes(page, await gallery(page)), [[64, 48]]);
}, { env });

browser_test('every final status of the edge ends the following, and a job that never ends is given up after the time limit', async ({ page, server }) => {
  await fake.image.set_edge_unsupported(false);
  let spelling = 'SUCCEEDED';
  await page.route(/\/v1\/jobs\/[^/]+$/, async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    // Read from the gateway here (it trusts the run's authority), then
    // answered with the status spelled the way this round wants.
    const request = route.request();
    const body = await new Promise((resolve, reject) => {
      https.get(request.url(), { ca: fs.readFileSync(fake.edge.ca_file), headers: { Authorization: request.headers().authorization } }, (res) => {
        let text = '';
        res.on('data', (chunk) => { text += chunk; });
        res.on('end', () => resolve(JSON.parse(text)));
      }).on('error', reject);
    });
    if (body.status === 'completed' || body.status === 'failed') body.status = spelling;
    return route.fulfill({ status: 200, headers: { 'Access-Control-Allow-Origin': server.baseUrl }, json: body });
  });
  await start(page, server);
  for (const [word, ends] of [['SUCCEEDED', 'done'], ['success', 'done'], ['error', 'failed'], ['expired', 'failed']]) {
    spelling = word;
    if (ends === 'failed') await fake.edge.queue_job({ steps: ['queued', 'failed'], error: '服务失败' });
    const before = (await gallery(page)).length;
    await run(page, `结束于 ${word}`);
    if (ends === 'done') {
      await wait_for_results(page, before + 1);
    } else {
      const card = page.locator('#img2img-runs .run-card[data-status="failed"]');
      await card.waitFor({ timeout: 15000 });
      await card.getByRole('button', { name: '关闭' }).click();
    }
    await page.locator('#img2img-runs .run-card').waitFor({ state: 'detached' });
  }

  await page.evaluate(async () => { (await import('/static/js/img2img-run.js')).limits.edge_wait_ms = 2000; });
  await fake.edge.queue_job({ steps: ['queued', 'processing'] });
  await run(page, '永远不结束');
  const card = page.locator('#img2img-runs .run-card[data-status="failed"]');
  await card.waitFor({ timeout: 15000 });
  assert.match(await card.locator('.error-text').textContent(), /分钟内没有完成/);
}, { env });

async function sign_in_again(page, server) {
  await page.goto(server.baseUrl);
  const form = page.locator('#login-form');
  await Promise.race([form.waitFor({ state: 'visible' }), page.locator('#auth-layer').waitFor({ state: 'hidden' })]);
  if (await form.isVisible()) await sign_in(page, ACCOUNT, PASSWORD);
  await expect_signed_in(page, ACCOUNT);
}

browser_test('a server job is followed to its results across a page reload and across a program restart', async ({ page, context, server }) => {
  await fake.image.set_edge_unsupported(true);
  try {
    await start(page, server);
    await fake.image.queue_job({ steps: ['queued', 'processing', 'processing', 'processing', 'completed'] });
    await run(page, '重新载入之后');
    await page.locator('#img2img-runs .run-card .progress-message', { hasText: '排队中' }).waitFor();
    await page.reload();
    await sign_in_again(page, server);
    await open_workspace(page);
    await wait_for_results(page, 1);

    await fake.image.queue_job({ steps: ['queued', 'processing', 'processing', 'completed'] });
    await run(page, '程序重启之后');
    await page.locator('#img2img-runs .run-card .progress-message', { hasText: /排队中|生成中/ }).waitFor();
    await until(async () => (await fake.image.jobs()).length, (n) => n === 2, 'the second job');
    // The history rows as the program stored them before it stops, each
    // naming its job (the page does not wait for the write of the second
    // job's id, so it is waited for here).
    const history = (p) => p.evaluate(async () => (await (await fetch('/api/img2img/history')).json()).jobs
      .map((row) => ({ id: row.id, prompt: row.prompt, job_id: row.job_id, status: row.status })));
    const before = await until(() => history(page), (rows) => rows.length === 2 && rows.every((row) => row.job_id), 'both jobs in the history');
    assert.deepEqual(before.map((row) => row.prompt), ['程序重启之后', '重新载入之后']);
    // The program's window goes with the program: a new page after the restart.
    // and its session cookie with its web view.
    await page.close();
    await context.clearCookies();
    await server.restart();
    const again = await context.newPage();
    await sign_in_again(again, server);
    await open_workspace(again);
    await wait_for_results(again, 2);
    // The same rows come back from the database, and the generation followed
    // after the restart writes its final state into its own row. The gallery
    // shows the results before that write lands, so it is waited for.
    await again.locator('#img2img-tab-history').click();
    await again.waitForFunction(() => {
      const rows = [...document.querySelectorAll('#img2img-history-list .history-row')];
      return rows.length === 2 && rows.every((row) => row.dataset.status === 'completed');
    });
    assert.deepEqual(await history(again), before.map((row) => ({ ...row, status: 'completed' })));
  } finally {
    await fake.image.set_edge_unsupported(false);
  }
}, { env, timeout: 120000 });

browser_test('a completed job whose reading failed is recovered from its history row', async ({ page, server }) => {
  await fake.image.set_edge_unsupported(true);
  try {
    let refused = false;
    await page.route(/\/api\/img2img\/tasks\/\d+$/, async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      if (body.status === 'completed' && !refused) {
        refused = true;
        return route.fulfill({ status: 401, contentType: 'application/json', body: JSON.stringify({ error: '登录已失效', code: 'CLIENT_SESSION_INVALID' }) });
      }
      return route.fulfill({ response, json: body });
    });
    await start(page, server);
    await run(page, '读取失败的任务');
    const card = page.locator('#img2img-runs .run-card[data-status="failed"]');
    await card.waitFor({ timeout: 15000 });
    assert.match(await card.locator('.error-text').textContent(), /生成记录中取回/);
    await page.locator('#img2img-tab-history').click();
    await page.getByRole('button', { name: '取回结果：读取失败的任务' }).click();
    await page.locator('#img2img-tab-results').click();
    await wait_for_results(page, 1);
    await page.waitForFunction(() => document.querySelector('#img2img-history-list .history-row')?.dataset.status === 'completed');
  } finally {
    await fake.image.set_edge_unsupported(false);
  }
}, { env });

browser_test('the gallery keeps a result whose picture failed to load, forgets one whose file is gone, and moves those past its cap to the history', async ({ page, server }) => {
  await fake.image.set_edge_unsupported(false);
  await start(page, server);
  await run(page, '留在画廊', { count: 2 });
  await wait_for_results(page, 2);
  const [kept, gone] = await gallery(page);

  // A restarting server, a 5xx, a picture the web view cannot decode: kept.
  await page.route(`**/local-results/${kept}**`, (route) => (route.request().method() === 'HEAD' ? route.continue() : route.fulfill({ status: 503, body: 'busy' })));
  await page.route(`**/local-results/${gone}**`, (route) => route.fulfill({ status: 500, body: 'broken' }), { times: 1 });
  await page.reload();
  await expect_signed_in(page, ACCOUNT);
  await open_workspace(page);
  await page.waitForFunction(() => document.querySelectorAll('#img2img-result-list .result-thumb').length === 2);
  // The file really deleted: forgotten once the server says so.
  await page.unroute(`**/local-results/${gone}**`);
  assert.equal((await page.request.delete(`${server.baseUrl}/api/img2img/local-results/${gone}`)).status(), 200);
  await page.reload();
  await expect_signed_in(page, ACCOUNT);
  await open_workspace(page);
  await page.waitForFunction((name) => !document.querySelector(`#img2img-result-list [data-filename="${name}"]`), gone);
  assert.deepEqual(await gallery(page), [kept]);

  // 200 more results: the oldest leaves the gallery for its history row.
  await page.evaluate(async () => {
    const { add_results } = await import('/static/js/img2img-results.js');
    add_results(Array.from({ length: 200 }, (_, i) => ({ filename: `img2img-filler-${i}.png`, request_id: 'filler', index: i, prompt: '' })));
  });
  assert.equal((await gallery(page)).length, 200);
  assert.ok(!(await gallery(page)).includes(kept));
  await page.locator('#img2img-tab-history').click();
  const link = page.locator(`#img2img-history-list .history-result[data-filename="${kept}"]`);
  await link.waitFor();
  await link.click();
  await page.locator('#img2img-tab-results').click();
  assert.equal((await gallery(page))[0], kept);
}, { env });
