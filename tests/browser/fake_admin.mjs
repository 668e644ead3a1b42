// The fake administration server (tests/fakes) as a process of its own, for
// browser tests: start_fake_admin() runs build/tests/bin/fake_admin_server and
// scripts it through its "/__fake/" control routes.
import { start_fake_program } from './fake_program.mjs';

// The program also runs the fake edge gateway its grants point at (https,
// with a certificate made for the run): edge_url, edge_ca_file (for the
// program under test) and edge_spki (for Chromium) come from its banner.
export async function start_fake_admin() {
  const { url, control, stop, banner } = await start_fake_program('fake_admin_server', { last: 'EDGE_SPKI' });
  return {
    url,
    edge_url: banner.EDGE_URL,
    edge_ca_file: banner.EDGE_CA_FILE,
    edge_spki: banner.EDGE_SPKI,
    add_account: (account, password, { status = 'active', email = '' } = {}) =>
      control('POST', 'accounts', { account, password, status, email }),
    last_code: async (email) => (await control('GET', `codes?email=${encodeURIComponent(email)}`)).code,
    // mode: 'normal', 'refusing', 'non_json' or 'silent'; path '' for every path.
    set_mode: (mode, route = '') => control('POST', 'mode', { mode, path: route }),
    reset_scripts: () => control('POST', 'reset_scripts', {}),
    requests: (route = '') => control('GET', `requests?path=${encodeURIComponent(route)}`),
    // ---- image-generation service and its edge gateway ----
    set_image_config: (version, config) => control('POST', 'image/config', { version, config }),
    set_edge_unsupported: (unsupported) => control('POST', 'image/edge_unsupported', { unsupported }),
    // script: {steps, error, result_count, width, height, content_type}
    queue_job_script: (script) => control('POST', 'image/job_script', script),
    image_jobs: () => control('GET', 'image/jobs'),
    edge_origins: (origins) => control('POST', 'edge/origins', { origins }),
    queue_edge_job_script: (script) => control('POST', 'edge/job_script', script),
    edge_requests: (route = '') => control('GET', `edge/requests?path=${encodeURIComponent(route)}`),
    stop,
  };
}
