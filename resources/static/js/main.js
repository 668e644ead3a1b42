// Starts the page: wires the static frame from index.html, loads the tool
// table and the session, then leaves each feature to its module.
import { hydrate_icons } from './icons.js';
import { init_dialog } from './dialog.js';
import { init_header } from './header.js';
import { init_tools, load_tools } from './tools.js';
import { init_stage } from './stage.js';
import { init_options } from './options.js';
import { init_processing } from './processing.js';
import { init_tray } from './tray.js';
import { init_results } from './results.js';
import { init_saving } from './saving.js';
import { boot_auth, recheck_session } from './auth.js';
import { init_service_state, on_reconnect } from './service.js';
import * as store from './state.js';
import { init_img2img_workspace } from './img2img-workspace.js';
import { init_recovered_tasks } from './recovered-tasks.js';
import { init_rh_gen } from './rh-gen.js';

function start() {
  hydrate_icons();
  init_dialog();
  init_header();
  init_tools();
  init_stage();
  init_options();
  init_processing();
  init_tray();
  init_results();
  init_saving();
  init_img2img_workspace();
  init_rh_gen();
  init_recovered_tasks();
  init_service_state();
  // A server that comes back may be a new run of the program: the tool table
  // is fetched if it never came, and the session is asked again.
  on_reconnect(() => {
    if (!Object.keys(store.get('tools')).length) load_tools();
    recheck_session();
  });
  const ready = Promise.allSettled([load_tools(), boot_auth()]);
  ready.then(() => { document.documentElement.dataset.ready = 'true'; });
}

start();
