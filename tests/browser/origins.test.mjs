// Another web page on this machine (here one served from another local port)
// tries to act on the program with the real credentials of an account:
// sign-in, a password-reset code and a registration, as fetch requests with
// text/plain and JSON bodies and as form posts. The program refuses every one
// by its Origin before routing: 403, no session, and nothing reaches the
// administration server. The program's own page still signs in with the same
// credentials, which shows the refusals were about the origin alone.
import assert from 'node:assert/strict';
import http from 'node:http';
import { once } from 'node:events';
import { after } from 'node:test';
import { browser_test, expect_signed_in, sign_in } from './harness.mjs';
import { start_fake_admin } from './fake_admin.mjs';

const fake = await start_fake_admin();
after(() => fake.stop());

const ACCOUNT = { account: 'gail', password: 'Gail-Secret-7', email: 'gail@example.com' };
const NEWCOMER = { account: 'hank', password: 'Hank-Secret-8', email: 'hank@example.com' };

// The routes the foreign page goes for, each with the administration server's
// routes it would reach if it got through.
const ATTACKS = [
  { route: '/api/login', upstream: ['/api/auth_user'] },
  { route: '/api/send_password_reset_code', upstream: ['/api/auth/send_reset_code'] },
  { route: '/api/register', upstream: ['/api/auth/verify_register_code', '/api/auth/verify_register_token', '/api/sync_user'] },
];

// The foreign page's script: for each target, a fetch with a text/plain body
// (sent without asking first), a fetch with a JSON body (asked first), and a
// text/plain form post whose body reads as JSON, into a hidden frame. Each
// outcome as the page saw it goes to window.outcomes; the title turns "done".
function foreign_script(targets) {
  return `
const targets = ${JSON.stringify(targets)};
const outcomes = [];
async function fetch_outcome(url, init) {
  try {
    const res = await fetch(url, { method: 'POST', credentials: 'include', ...init });
    return { type: res.type, status: res.status };
  } catch (err) {
    return { error: err.name };
  }
}
function form_post(url, fields, name) {
  return new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.name = name;
    document.body.append(frame);
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = url;
    form.enctype = 'text/plain';
    form.target = name;
    // text/plain forms send name=value: the name carries the JSON up to a
    // last member that swallows the "=".
    const json = JSON.stringify({ ...fields, pad: '' });
    const input = document.createElement('input');
    input.type = 'hidden';
    input.name = json.slice(0, -2);
    input.value = '"}';
    form.append(input);
    document.body.append(form);
    frame.addEventListener('load', () => resolve({ posted: true }), { once: true });
    form.submit();
  });
}
(async () => {
  for (const [i, t] of targets.entries()) {
    const body = JSON.stringify(t.fields);
    outcomes.push({ url: t.url, kind: 'fetch text/plain',
      ...(await fetch_outcome(t.url, { mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body })) });
    outcomes.push({ url: t.url, kind: 'fetch json',
      ...(await fetch_outcome(t.url, { headers: { 'Content-Type': 'application/json' }, body })) });
    outcomes.push({ url: t.url, kind: 'form text/plain', ...(await form_post(t.url, t.fields, 'sink' + i)) });
  }
  window.outcomes = outcomes;
  document.title = 'done';
})();
`;
}

// A tiny web site of its own on a free local port: "/" is the foreign page.
async function start_foreign_site(targets) {
  const html = `<!doctype html><meta charset="utf-8"><title>foreign</title><body><script>${foreign_script(targets)}</script></body>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(html);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

browser_test('a page from another local origin gets nothing done with real credentials', async ({ page, context, server }) => {
  await fake.add_account(ACCOUNT.account, ACCOUNT.password, { email: ACCOUNT.email });
  // A real registration code for the newcomer, straight from the fake's mailbox.
  const mailed = await fetch(`${fake.url}/api/auth/send_register_code`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: NEWCOMER.email }),
  });
  assert.equal(mailed.status, 200);
  const code = await fake.last_code(NEWCOMER.email);

  const fields = {
    '/api/login': { account: ACCOUNT.account, password: ACCOUNT.password },
    '/api/send_password_reset_code': { email: ACCOUNT.email },
    '/api/register': { account: NEWCOMER.account, password: NEWCOMER.password, confirm_password: NEWCOMER.password, email: NEWCOMER.email, code },
  };
  const targets = ATTACKS.map(({ route }) => ({ url: server.baseUrl + route, fields: fields[route] }));
  const site = await start_foreign_site(targets);
  try {
    // What the program answered, seen from the network side: the foreign
    // page itself only ever gets an opaque or a failed request.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const answers = [];
    cdp.on('Network.responseReceived', ({ requestId, response, type }) => {
      if (response.url.startsWith(server.baseUrl)) answers.push({ requestId, route: new URL(response.url).pathname, status: response.status, type });
    });

    await page.goto(site.url);
    await page.waitForFunction(() => document.title === 'done', null, { timeout: 20000 });
    const outcomes = await page.evaluate(() => window.outcomes);
    for (const o of outcomes) {
      assert.ok(o.posted || o.type === 'opaque' || o.error, `${o.kind} ${o.url} read a reply: ${JSON.stringify(o)}`);
    }

    for (const { route } of ATTACKS) {
      // The simple request, the question a JSON request asks first (so the
      // request itself never goes out) and the form post: each refused.
      const seen = answers.filter((a) => a.route === route).map((a) => `${a.type} ${a.status}`).sort();
      assert.deepEqual(seen, ['Document 403', 'Fetch 403', 'Preflight 403'], route);
    }
    // The frame got the reply as a document, so its words can be read: the
    // origin was the reason.
    for (const a of answers.filter((x) => x.type === 'Document')) {
      const { body } = await cdp.send('Network.getResponseBody', { requestId: a.requestId });
      assert.equal(JSON.parse(body).code, 'BAD_ORIGIN', `${a.route}: ${body}`);
    }

    assert.deepEqual(await context.cookies(server.baseUrl), [], 'no session cookie for the program');
    assert.deepEqual(await (await context.request.get(`${server.baseUrl}/api/status`)).json(), { verified: false });
    for (const { upstream } of ATTACKS) {
      for (const route of upstream) assert.deepEqual(await fake.requests(route), [], `${route} reached the administration server`);
    }

    // The same credentials from the program's own page, in the same browser.
    await page.goto(server.baseUrl);
    await sign_in(page, ACCOUNT.account, ACCOUNT.password);
    await expect_signed_in(page, ACCOUNT.account);
    assert.deepEqual(await (await context.request.get(`${server.baseUrl}/api/status`)).json(), { verified: true, user_account: ACCOUNT.account });
    assert.equal((await fake.requests('/api/auth_user')).length > 0, true, 'the own page\'s sign-in asked the server');
  } finally {
    await site.stop();
  }
}, { env: { ADMIN_SERVER_URL: fake.url }, timeout: 90000 });
