// The fake administration server (tests/fakes) as a process of its own, for
// browser tests: start_fake_admin() runs build/tests/bin/fake_admin_server and
// scripts it through its "/__fake/" control routes.
import { start_fake_program } from './fake_program.mjs';

export async function start_fake_admin() {
  const { url, control, stop } = await start_fake_program('fake_admin_server');
  return {
    url,
    add_account: (account, password, { status = 'active', email = '' } = {}) =>
      control('POST', 'accounts', { account, password, status, email }),
    last_code: async (email) => (await control('GET', `codes?email=${encodeURIComponent(email)}`)).code,
    // mode: 'normal', 'refusing', 'non_json' or 'silent'; path '' for every path.
    set_mode: (mode, route = '') => control('POST', 'mode', { mode, path: route }),
    reset_scripts: () => control('POST', 'reset_scripts', {}),
    requests: (route = '') => control('GET', `requests?path=${encodeURIComponent(route)}`),
    stop,
  };
}
