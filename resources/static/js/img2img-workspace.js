// The AI image workspace: image generation and editing with the models of
// the administration server's image-generation service. Picking its tool in
// the rail turns the stage, the options panel and the tray over to it: the
// stage shows the main image with its mask editor or a result with a
// before / after slider, the options panel the generation form with the
// running generations, the tray the results and the local history. The page
// frame marks the mode (data-workspace on #workbench) and the style sheet
// hides the workbench's own panels meanwhile, so neither side has to know
// the other's markup.
//
// The workspace's modules: img2img-config.js (models), img2img-form.js
// (options panel), img2img-stage.js with mask-editor.js (stage),
// img2img-tray.js (gallery and history), img2img-run.js (a generation on
// either path), img2img-results.js and img2img-history.js (local results
// and history), img2img-state.js (its state).
import { $, el } from './dom.js';
import * as store from './state.js';
import * as ws from './img2img-state.js';
import { load_config } from './img2img-config.js';
import { clear_references, mount_form } from './img2img-form.js';
import { load_history } from './img2img-history.js';
import { load_results } from './img2img-results.js';
import { resume_generations, stop_following } from './img2img-run.js';
import { mount_stage, read_mask, saved_main } from './img2img-stage.js';
import { mount_tray } from './img2img-tray.js';
import { WORKSPACE_ENTRY } from './tools.js';

// The tool of the rail that opens the workspace.
export const WORKSPACE_TOOL = WORKSPACE_ENTRY;

export const workspace = {
  available: true,
  tool: WORKSPACE_TOOL,
};

function main_from_item(item) {
  return { item_id: item.id, name: item.name, url: item.filename && item.status !== 'uploading' ? item.url : null };
}

// An image brought in while the workspace is on screen (dropped, pasted,
// opened, or picked in the form) is meant for it: it becomes the main image
// as soon as the queue selects it, and is followed until it is stored.
function follow_queue() {
  store.watch('selected_item', (id) => {
    if (!ws.get('active') || !id) return;
    const item = store.get('items').find((entry) => entry.id === id);
    if (!item || (item.status === 'failed' && !item.filename)) return;
    if (ws.get('main')?.item_id === item.id) return;
    ws.set({ main: main_from_item(item), main_error: '', view: 'main' });
  });
  store.watch('items', (items) => {
    const main = ws.get('main');
    if (!main?.item_id) return;
    const item = items.find((entry) => entry.id === main.item_id);
    if (!item) return;
    if (item.status === 'failed' && !item.filename) {
      ws.set({ main: null, main_error: item.message || '主图上传失败' });
      return;
    }
    const next = main_from_item(item);
    if (next.url !== main.url || next.name !== main.name) ws.set({ main: next });
  });
}

function activate(on) {
  ws.set({ active: on });
  const frame = $('#workbench');
  if (on) frame.dataset.workspace = 'img2img';
  else delete frame.dataset.workspace;
  if (!on || !store.get('account')) return;
  if (ws.get('config_status') !== 'ready' && ws.get('config_status') !== 'loading') load_config().catch(() => {});
  load_history();
}

function on_account(account) {
  stop_following();
  clear_references();
  // The account's main image and mask come back as they were left (read
  // before anything is reset, so the reset cannot overwrite them).
  ws.set({ main: saved_main(), main_error: '', selected_result: null, history: { status: 'idle', jobs: [], error: null } });
  if (!account) {
    ws.set({ results: [], config_status: 'idle', config_error: null });
    return;
  }
  load_results();
  resume_generations();
  if (ws.get('active')) {
    load_config().catch(() => {});
    load_history();
  }
}

export function init_img2img_workspace() {
  const stage_root = el('section', { class: 'img2img-stage', id: 'img2img-stage', 'aria-label': 'AI 图像' });
  const panel_root = el('section', { class: 'img2img-panel', id: 'img2img-panel', 'aria-label': 'AI 图像选项' });
  const tray_root = el('section', { class: 'img2img-tray', id: 'img2img-tray', 'aria-label': '结果与生成记录' });
  $('#stage').append(stage_root);
  $('.options').append(panel_root);
  $('.tray').append(tray_root);
  mount_stage(stage_root);
  mount_form(panel_root, { mask_reader: read_mask });
  mount_tray(tray_root);
  follow_queue();
  store.watch('account', on_account);
  store.watch('tool', (tool) => activate(tool === WORKSPACE_TOOL));
  if (store.get('account')) on_account(store.get('account'));
  activate(store.get('tool') === WORKSPACE_TOOL);
  return workspace;
}
