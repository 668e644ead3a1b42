// The options panel: what the selected tool does, how it runs (one image or
// the whole queue), its own options, and the run / cancel buttons with live
// progress. Tool features plug in with register_tool(): their options form
// and the function that runs them.
import { $, $$, el } from './dom.js';
import { tool_icon } from './icons.js';
import { create_progress } from './progress.js';
import * as store from './state.js';
import { explain_failure } from './errors.js';
import { show_toast, toast_error } from './toast.js';
import { tool_runs_locally } from './tools.js';

// tool key -> {render(container) -> options getter, run(job)}
const features = new Map();
let progress = null;
let controller = null;
let read_options = () => ({});

// feature.render(container): builds the tool's option controls into container
//   and returns a function giving their current values (optional).
// feature.run({tool, mode, items, options, progress, signal}): does the work;
//   it resolves when done and rejects with the server's error on failure.
export function register_tool(key, feature) {
  features.set(key, feature);
  if (store.get('tool') === key) render_tool(key);
  update_run_state();
}

function render_tool(key) {
  const tool = store.get('tools')[key];
  const icon = $('#options-icon');
  const meta = $('#options-meta');
  const container = $('#tool-options');
  const heading = container.firstElementChild;
  container.replaceChildren(heading);
  read_options = () => ({});
  if (!tool) {
    icon.replaceChildren(el('span', { class: 'tool-glyph', text: '·' }));
    $('#options-name').textContent = '请选择工具';
    $('#options-desc').textContent = '从左侧选择一个工具，再导入图片。';
    meta.replaceChildren();
    return;
  }
  icon.replaceChildren(tool_icon(key, tool.icon));
  $('#options-name').textContent = tool.name;
  $('#options-desc').textContent = tool.desc || '';
  const scale = Number(tool.scale) || 0;
  const feature = features.get(key);
  // A tool with options shows the result size under them instead.
  meta.replaceChildren(...[
    el('span', { class: 'pill', text: tool_runs_locally(key) ? '本机 · 离线可用' : '云端 · RunningHub' }),
    feature?.render ? null : el('span', { class: 'pill', text: scale >= 2 ? `放大 ${scale}×` : scale === 1 ? '保持尺寸' : '尺寸由参数决定' }),
  ].filter(Boolean));
  if (feature?.render) {
    const getter = feature.render(container);
    if (typeof getter === 'function') read_options = getter;
  } else {
    container.append(el('p', { class: 'muted small-text', text: '当前工具使用默认参数。' }));
  }
}

// Only images the server has stored can be processed; refused uploads and
// ones still on their way stay in the queue but are left out.
function is_stored(item) {
  return Boolean(item.filename) && item.status !== 'uploading';
}

function update_run_state() {
  const account = store.get('account');
  const tool = store.get('tool');
  const items = store.get('items');
  const busy = store.get('busy');
  const mode = store.get('run_mode');
  const selected = items.find((item) => item.id === store.get('selected_item'));
  const ready = items.filter(is_stored);
  let hint = '';
  if (!account) hint = '登录后可开始处理';
  else if (!tool) hint = '请先选择工具';
  else if (!items.length) hint = '请先导入图片';
  else if (mode === 'single' && !selected) hint = '请在队列中选择一张图片';
  else if (mode === 'single' && selected.status === 'uploading') hint = '图片上传中，请稍候';
  else if (mode === 'single' && !is_stored(selected)) hint = '这张图片未能导入，无法处理';
  else if (mode === 'batch' && !ready.length) hint = '队列中没有可处理的图片';
  else if (!features.get(tool)?.run) hint = '即将推出：这个工具的处理功能还在开发中';
  $('#run-button').disabled = Boolean(hint) || busy;
  $('#cancel-button').disabled = !busy;
  if (!hint) {
    hint = busy ? '处理中，可随时取消'
      : mode === 'batch' ? `将依次处理队列中的 ${ready.length} 张图片` : `将处理「${selected.name}」`;
  }
  const hint_line = $('#run-hint');
  hint_line.textContent = hint;
  // Not ready yet is a neutral state, not a fault.
  hint_line.dataset.tone = hint.startsWith('即将推出') ? 'soon' : '';
}

// Holds the run button, shows progress and arms the cancel button while
// work(progress, signal) runs; its failures (but a cancel) become a toast.
// A failure its card already shows (err.in_card) gets a short notice only,
// and none while that card is on the stage: the card keeps the details and
// the retry.
async function hold_while(work) {
  controller = new AbortController();
  store.set({ busy: true });
  progress.start();
  try {
    await work(progress, controller.signal);
    progress.stop();
  } catch (err) {
    progress.stop();
    if (err?.in_card) {
      // The stage already shows the failure of the card on show, with its
      // details and a retry; a toast would only cover the picture with it.
      if (store.get('selected_item') !== err.item_id) show_toast({ kind: 'error', text: explain_failure(err, { tool: err.tool }).summary });
    }
    else if (err?.name !== 'AbortError' && err?.status !== 499) toast_error(err);
  } finally {
    controller = null;
    store.set({ busy: false });
  }
}

async function run() {
  if (store.get('busy')) return;
  const key = store.get('tool');
  const feature = features.get(key);
  if (!feature?.run) return;
  const mode = store.get('run_mode');
  const items = store.get('items');
  const chosen = (mode === 'batch' ? items : items.filter((item) => item.id === store.get('selected_item'))).filter(is_stored);
  if (!chosen.length) return;
  const options = read_options();
  await hold_while((bar, signal) => feature.run({ tool: key, mode, items: chosen, options, progress: bar, signal }));
}

// Runs one item again with the tool and options of its last run (a card's
// retry). False when a run is already in flight.
export function rerun_item(item) {
  const tool = item.run?.tool;
  const feature = features.get(tool);
  if (store.get('busy') || !feature?.run || !is_stored(item)) return false;
  store.set({ selected_item: item.id });
  const options = { ...(item.run.options || {}) };
  hold_while((bar, signal) => feature.run({ tool, mode: 'single', items: [item], options, progress: bar, signal }));
  return true;
}

// Work that outlived the page it was started from (a batch still running on
// the server when the page was reloaded) is followed like a run of this page:
// the same progress, the same cancel button. follow({progress, signal})
// resolves when the work has ended. False when a run is already in flight.
export function resume_run(follow) {
  if (store.get('busy')) return false;
  hold_while((bar, signal) => follow({ progress: bar, signal }));
  return true;
}

function wire_run_mode() {
  const buttons = $$('#run-mode [role="radio"]');
  const choose = (button) => {
    for (const other of buttons) {
      const on = other === button;
      other.setAttribute('aria-checked', on ? 'true' : 'false');
      other.tabIndex = on ? 0 : -1;
    }
    store.set({ run_mode: button.dataset.mode });
  };
  for (const button of buttons) button.addEventListener('click', () => choose(button));
  $('#run-mode').addEventListener('keydown', (event) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (!step) return;
    event.preventDefault();
    const next = buttons[(buttons.indexOf(document.activeElement) + step + buttons.length) % buttons.length];
    next.focus();
    choose(next);
  });
  choose(buttons.find((button) => button.dataset.mode === store.get('run_mode')) || buttons[0]);
}

// A panel taller than the window says that more parameters lie below:
// a fading hint at its bottom edge while it is not scrolled to the end.
function watch_overflow() {
  const panel = $('#options-scroll');
  const update = () => {
    panel.classList.toggle('has-more', panel.scrollTop + panel.clientHeight < panel.scrollHeight - 4);
  };
  panel.addEventListener('scroll', update, { passive: true });
  new ResizeObserver(update).observe(panel);
  new MutationObserver(update).observe(panel, { childList: true, subtree: true });
  update();
}

export function init_options() {
  progress = create_progress($('#run-progress'));
  watch_overflow();
  wire_run_mode();
  $('#run-button').addEventListener('click', run);
  $('#cancel-button').addEventListener('click', () => controller?.abort());
  store.watch('tool', render_tool);
  store.watch(['account', 'tool', 'items', 'selected_item', 'busy', 'run_mode'], update_run_state);
  render_tool(store.get('tool'));
  update_run_state();
}
