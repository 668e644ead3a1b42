// The fake administration server (tests/fakes) as a process of its own, for
// browser tests: start_fake_admin() runs build/tests/bin/fake_admin_server and
// scripts it through its "/__fake/" control routes. The same program runs the
// fake edge gateway its grants point at (https with a certificate made for the
// run): edge.url, edge.ca_file (for the server under test, through
// LUMIDREL_TEST_EXTRA_CA_FILE) and edge.spki (for Chromium's
// --ignore-certificate-errors-spki-list, so the page can reach it too). The
// gateway's exchange with the page is written down in
// tests/fakes/fake_edge_gateway.hpp.
import { start_fake_program } from './fake_program.mjs';

export async function start_fake_admin() {
  const { url, banner, control, stop } = await start_fake_program('fake_admin_server');
  const query = (route, params) => `${route}?${new URLSearchParams(params)}`;
  return {
    url,
    add_account: (account, password, { status = 'active', email = '' } = {}) =>
      control('POST', 'accounts', { account, password, status, email }),
    last_code: async (email) => (await control('GET', `codes?email=${encodeURIComponent(email)}`)).code,
    // mode: 'normal', 'refusing', 'non_json' or 'silent'; path '' for every path.
    set_mode: (mode, route = '') => control('POST', 'mode', { mode, path: route }),
    // The next `times` requests of exactly this path: { delay_ms, silent,
    // status, body (text or JSON), content_type }.
    push: (route, action, times = 1) => control('POST', 'push', { path: route, times, ...action }),
    reset_scripts: () => control('POST', 'reset_scripts', {}),
    // Each request: method, path, target, query, headers (lower case),
    // authorization, body (text, null for binary), body_size, parts.
    requests: (route = '') => control('GET', query('requests', { path: route })),
    // Every session token handed out stops working (the service answers 401).
    expire_sessions: () => control('POST', 'sessions/expire', {}),

    // The image-generation service.
    image: {
      set_config: (version, config = {}) => control('POST', 'image/config', { version, config }),
      set_edge_unsupported: (unsupported = true) => control('POST', 'image/edge_unsupported', { unsupported }),
      // Members merged into every grant answer; null removes one.
      set_grant_overrides: (overrides) => control('POST', 'image/grant_overrides', { overrides }),
      // The next server job: { steps: ['queued', 'processing', 'completed'],
      // error, result_count, width, height, content_type, chunked }.
      queue_job: (script) => control('POST', 'image/job_script', script),
      jobs: () => control('GET', 'image/jobs'),
      // { size, chunks, sha256 } of an upload's bytes so far.
      upload: (upload_id) => control('GET', query('image/uploads', { upload_id })),
    },

    edge: {
      url: banner.EDGE_URL,
      ca_file: banner.EDGE_CA_FILE,
      spki: banner.EDGE_SPKI,
      // Page origins whose CORS preflights pass (http://127.0.0.1:5000 at first).
      set_origins: (origins) => control('POST', 'edge/origins', { origins }),
      // The next edge job, as image.queue_job.
      queue_job: (script) => control('POST', 'edge/job_script', script),
      push: (route, action, times = 1) => control('POST', 'edge/push', { path: route, times, ...action }),
      reset_scripts: () => control('POST', 'edge/reset_scripts', {}),
      requests: (route = '') => control('GET', query('edge/requests', { path: route })),
      // { size, chunks } of an upload the gateway took as the upload gateway.
      upload: (upload_id) => control('GET', query('edge/uploads', { upload_id })),
    },
    stop,
  };
}
