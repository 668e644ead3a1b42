// RunningHub AI image generation ("RH AI生图"): pictures from a prompt, an
// optional main image with a painted mask for a partial repaint, and up to
// five reference images, run on the user's own RunningHub key (it spends RH
// coins). Picking its tool in the rail turns the stage, the options panel and
// the tray over to it, as the image workspace does (data-workspace="rh-gen"
// on #workbench; the style sheet hides the workbench's own panels).
//
// The stage shows the main image in the shared mask editor, or the selected
// result in the shared before / after viewer; the panel holds the form and
// the live progress; the tray the result cards and the history. Result cards,
// compositing and the history are rh-gen-results.js.
import { api } from './api.js';
import { $, el } from './dom.js';
import { make_icon } from './icons.js';
import { create_compare } from './compare-slider.js';
import { create_mask_editor } from './mask-editor.js';
import { progress_parts } from './progress.js';
import { import_files } from './stage.js';
import * as store from './state.js';
import { gen } from './rh-gen-state.js';
import { show_toast, toast_error } from './toast.js';
import { failure_view } from './errors.js';
import { sleep } from './util.js';
import { mount_results, load_history, add_generation } from './rh-gen-results.js';

export const RH_GEN_TOOL = 'rh_ai_image';
const RATIOS = ['1:1', '原始比例', '2:3', '3:2', '3:4', '4:3', '5:7', '9:16', '16:9', '21:9', '1:2', '2:1'];
const TIERS = ['1K', '2K', '3K', '4K'];
const MAX_REFERENCES = 5;
const POLL_MS = 1000;

let editor = null;
let next_reference = 1;

// ---- stage -------------------------------------------------------------------------

function mount_stage(root) {
  const views = [['main', '主图与遮罩'], ['result', '结果']].map(([value, text]) => {
    const button = el('button', { type: 'button', role: 'radio', id: `rh-gen-view-${value}`, text });
    button.addEventListener('click', () => gen.set({ view: value }));
    return button;
  });
  const result_tools = el('div', { class: 'img2img-result-tools', id: 'rh-gen-result-tools' });
  const main_body = el('div', { class: 'img2img-view', id: 'rh-gen-main-view' });
  const result_body = el('div', { class: 'img2img-view', id: 'rh-gen-result-view' });
  root.replaceChildren(
    el('div', { class: 'stage-toolbar' },
      el('div', { class: 'segmented view-switch', role: 'radiogroup', 'aria-label': '舞台内容' }, ...views), result_tools),
    el('div', { class: 'stage-body img2img-stage-body' }, main_body, result_body));

  const empty = el('div', { class: 'img2img-empty' },
    el('span', { class: 'img2img-empty-icon', 'aria-hidden': 'true' }, make_icon('image')),
    el('span', { class: 'img2img-empty-title', text: '未选择主图' }),
    el('span', { class: 'img2img-empty-hint', text: '不选主图时按提示词生成；拖入、粘贴或选择图片作为主图后，可在这里涂抹要重绘的区域。' }));
  const holder = el('div', { class: 'mask-editor' });
  const note = el('p', { class: 'mask-note', role: 'note', text: '涂抹的区域会按提示词重绘，生成后再羽化融合回主图，其余部分保持不变。' });
  const editing = el('div', { class: 'mask-panel' }, holder, note);
  main_body.replaceChildren(empty, editing);
  editor = create_mask_editor(holder, { label: '遮罩', on_change: ({ painted }) => gen.set({ mask_painted: painted }) });

  let shown = null;
  const render_main = () => {
    const url = gen.get('main')?.url || null;
    empty.hidden = Boolean(url);
    editing.hidden = !url;
    if (url === shown) return;
    shown = url;
    if (url) editor.set_image(url).catch((err) => { if (shown === url) toast_error(err); });
    else editor.clear_image();
  };
  gen.watch('main', render_main);

  const result_empty = el('div', { class: 'img2img-empty' },
    el('span', { class: 'img2img-empty-icon', 'aria-hidden': 'true' }, make_icon('image')),
    el('span', { class: 'img2img-empty-title', text: '还没有结果' }),
    el('span', { class: 'img2img-empty-hint', text: '填写提示词后点击“开始生成”，生成的图片会显示在这里。' }));
  const compare = create_compare();
  result_body.replaceChildren(result_empty, compare.viewer);
  const render_result = () => {
    const src = gen.get('stage_src');
    result_empty.hidden = Boolean(src);
    compare.viewer.hidden = !src;
    if (src) compare.show(src.after, src.before || null);
    else compare.clear();
  };
  gen.watch('stage_src', render_result);

  const render_view = () => {
    const view = gen.get('view');
    for (const button of views) button.setAttribute('aria-checked', button.id.endsWith(view) ? 'true' : 'false');
    main_body.hidden = view !== 'main';
    result_body.hidden = view !== 'result';
    result_tools.hidden = view !== 'result';
    if (view === 'main') requestAnimationFrame(() => editor.layout());
  };
  gen.watch('view', render_view);
  render_main();
  render_result();
  render_view();
  return result_tools;
}

// ---- form ----------------------------------------------------------------------------

function select(id, label, values, value) {
  const control = el('select', { class: 'input select', id }, ...values.map((v) => el('option', { value: v, text: v })));
  control.value = value;
  return [el('label', { for: id, text: label }), control];
}

function reference_thumbs(list) {
  const render = () => {
    list.replaceChildren(...gen.get('references').map((ref) => {
      const remove = el('button', { type: 'button', class: 'ref-remove', 'aria-label': `移除参考图 ${ref.name}`, text: '×' });
      remove.addEventListener('click', () => {
        URL.revokeObjectURL(ref.url);
        gen.set({ references: gen.get('references').filter((r) => r.id !== ref.id) });
      });
      return el('div', { class: 'ref-item' }, el('img', { src: ref.url, alt: ref.name }), remove);
    }));
  };
  gen.watch('references', render);
  render();
}

function mount_panel(root) {
  const prompt = el('textarea', { class: 'input textarea', id: 'rh-gen-prompt', rows: '4', placeholder: '描述要生成的画面；有遮罩时说明涂抹处要改成什么' });
  const [ratio_label, ratio] = select('rh-gen-ratio', '比例', RATIOS, '1:1');
  const [tier_label, tier] = select('rh-gen-tier', '清晰度', TIERS, '2K');
  const [count_label, count] = select('rh-gen-count', '张数', ['1', '2', '3', '4'], '1');
  const transparent = el('input', { type: 'checkbox', id: 'rh-gen-transparent' });
  const fast = el('input', { type: 'checkbox', id: 'rh-gen-fast' });

  const main_name = el('span', { class: 'main-meta', id: 'rh-gen-main-name' });
  const main_file = el('input', { type: 'file', accept: 'image/*,.jpg,.jpeg,.png,.webp,.bmp', hidden: true });
  const main_pick = el('button', { type: 'button', class: 'ghost-button small', id: 'rh-gen-main-pick', text: '选择主图' });
  const main_clear = el('button', { type: 'button', class: 'ghost-button small', id: 'rh-gen-main-clear', text: '移除' });
  main_pick.addEventListener('click', () => main_file.click());
  main_file.addEventListener('change', () => {
    if (main_file.files.length) import_files([main_file.files[0]]);
    main_file.value = '';
  });
  main_clear.addEventListener('click', () => gen.set({ main: null, mask_painted: false }));

  const ref_file = el('input', { type: 'file', accept: 'image/*,.jpg,.jpeg,.png,.webp,.bmp', multiple: true, hidden: true, id: 'rh-gen-ref-file' });
  const ref_pick = el('button', { type: 'button', class: 'ghost-button small', id: 'rh-gen-ref-pick', text: '添加参考图' });
  const refs = el('div', { class: 'ref-list', id: 'rh-gen-refs' });
  ref_pick.addEventListener('click', () => ref_file.click());
  ref_file.addEventListener('change', () => {
    const room = MAX_REFERENCES - gen.get('references').length;
    const files = Array.from(ref_file.files);
    if (files.length > room) show_toast({ kind: 'warning', text: `参考图最多 ${MAX_REFERENCES} 张，多出的没有加入` });
    const added = files.slice(0, Math.max(0, room)).map((file) => ({ id: next_reference++, name: file.name, file, url: URL.createObjectURL(file) }));
    gen.set({ references: [...gen.get('references'), ...added] });
    ref_file.value = '';
  });
  reference_thumbs(refs);

  const run = el('button', { type: 'button', class: 'primary-button', id: 'rh-gen-run', text: '开始生成' });
  const hint = el('p', { class: 'run-hint', id: 'rh-gen-hint', 'aria-live': 'polite' });
  const parts = progress_parts({ label: 'AI 生图进度' });
  const run_number = el('span', { class: 'rh-gen-run-number', id: 'rh-gen-run-number' });
  const cancel = el('button', { type: 'button', class: 'ghost-button small danger', id: 'rh-gen-cancel', text: '取消' });
  const progress = el('div', { class: 'rh-gen-progress', id: 'rh-gen-progress', hidden: true },
    el('div', { class: 'rh-gen-progress-top' }, run_number, cancel), ...parts.nodes);
  const error = el('div', { class: 'rh-gen-error', id: 'rh-gen-error', role: 'alert', hidden: true });

  root.replaceChildren(
    el('div', { class: 'rh-gen-head' },
      el('h2', { text: 'RH AI生图' }),
      el('p', { class: 'rh-gen-billing', id: 'rh-gen-billing', text: '在 RunningHub 上运行，按你的 RunningHub API Key 消耗 RH 币；清晰度越高、张数越多，用时越长、花费越多。' })),
    el('div', { class: 'rh-gen-form' },
      el('label', { for: 'rh-gen-prompt', text: '提示词' }), prompt,
      el('div', { class: 'rh-gen-row rh-gen-picks' }, ratio_label, ratio, tier_label, tier, count_label, count),
      el('div', { class: 'rh-gen-row' },
        el('label', { class: 'check' }, transparent, el('span', { text: '透明背景' })),
        el('label', { class: 'check' }, fast, el('span', { text: '快速刷新进度' }))),
      el('div', { class: 'rh-gen-row' }, el('span', { text: '主图' }), main_name, main_pick, main_clear, main_file),
      el('div', { class: 'rh-gen-row' }, el('span', { text: '参考图' }), ref_pick, ref_file),
      refs),
    // The run button stays in reach however far the form scrolls.
    el('div', { class: 'rh-gen-foot' }, run, hint, progress, error));

  const render = () => {
    const main = gen.get('main');
    main_name.textContent = main ? (main.url ? `${main.name}${gen.get('mask_painted') ? ' · 已涂抹遮罩' : ' · 未涂抹遮罩'}` : `${main.name} · 上传中…`) : '未选择（按提示词生成）';
    main_clear.disabled = !main;
    ref_pick.disabled = gen.get('references').length >= MAX_REFERENCES;
    const running = gen.get('running');
    let why = '';
    if (running) why = '正在生成…';
    else if (!store.get('account')) why = '请先登录';
    else if (main && !main.url) why = '主图上传中，请稍候';
    else if (!prompt.value.trim() && !main) why = '请填写提示词或选择主图';
    else if (!prompt.value.trim() && gen.get('mask_painted')) why = '局部重绘需要填写提示词，说明要改成什么';
    run.disabled = Boolean(why);
    hint.textContent = why || `将生成 ${count.value} 张，消耗 RH 币`;
    progress.hidden = !running;
    cancel.disabled = !running || running.canceling;
    const record = gen.get('progress');
    if (running) {
      const percent = Number(record?.percent);
      const shown = Number.isFinite(percent) ? percent : 0;
      parts.show({ percent: shown, message: record?.message || '正在提交到 RunningHub…' });
      parts.show_elapsed(running.started_at);
      const k = Math.min(running.count, Math.floor((shown * running.count) / 100 + 1e-6) + 1);
      run_number.textContent = running.count > 1 ? `第 ${k}/${running.count} 张` : '';
    }
  };
  for (const control of [prompt, count]) control.addEventListener('input', render);
  gen.watch(['main', 'mask_painted', 'references', 'running', 'progress'], render);
  store.watch('account', render);
  render();

  run.addEventListener('click', () => generate({ prompt, ratio, tier, count, transparent, fast, error }));
  cancel.addEventListener('click', async () => {
    const running = gen.get('running');
    if (!running) return;
    gen.set({ running: { ...running, canceling: true } });
    try {
      await api.post('/api/process_cancel', {});
    } catch (err) {
      toast_error(err);
    }
  });
}

// ---- a generation -------------------------------------------------------------------

async function blob_of(url) {
  const response = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
  if (!response.ok) throw new Error('主图读取失败，请重新选择');
  return response.blob();
}

async function follow_progress(signal) {
  while (!signal.aborted) {
    try {
      const record = await api.get('/api/process_status');
      if (!signal.aborted && record && record.stage && record.stage !== 'idle') gen.set({ progress: record });
    } catch { /* the generation's own answer reports failures */ }
    try { await sleep(POLL_MS, signal); } catch { return; }
  }
}

async function generate({ prompt, ratio, tier, count, transparent, fast, error }) {
  if (gen.get('running')) return;
  error.hidden = true;
  const n = Number(count.value) || 1;
  gen.set({ running: { count: n, started_at: Date.now(), canceling: false }, progress: null });
  const follow = new AbortController();
  let main_url = null;
  try {
    const form = new FormData();
    form.append('prompt', prompt.value.trim());
    form.append('ratio', ratio.value);
    form.append('tier', tier.value);
    form.append('count', String(n));
    form.append('transparent', transparent.checked ? 'true' : 'false');
    form.append('fast', fast.checked ? 'true' : 'false');
    const main = gen.get('main');
    if (main?.url) {
      main_url = main.url;
      form.append('main_image', await blob_of(main.url), main.name || 'main.png');
      const mask = gen.get('mask_painted') ? await editor.to_png() : null;
      if (mask) form.append('mask', mask, 'mask.png');
    }
    for (const ref of gen.get('references')) form.append('reference_images', ref.file, ref.name);
    follow_progress(follow.signal);
    const answer = await api.post('/api/rh-ai-image', form, { allow: [499, 502] });
    if (answer.canceled) show_toast({ kind: 'info', text: '已取消生成' });
    else if (answer.error) {
      error.replaceChildren(failure_view(answer.error, { tool: RH_GEN_TOOL }));
      error.hidden = false;
    }
    // A stopped generation still answers the pictures it finished: they
    // were paid for and are shown like any other.
    if (Array.isArray(answer.result_files) && answer.result_files.length) {
      add_generation(answer, { main_url, prompt: prompt.value.trim() });
      gen.set({ view: 'result' });
    }
    if (answer.success) load_history();
  } catch (err) {
    error.replaceChildren(failure_view(err, { tool: RH_GEN_TOOL }));
    error.hidden = false;
  } finally {
    follow.abort();
    gen.set({ running: null, progress: null });
  }
}

// ---- the main image from the tray ---------------------------------------------------

function main_from_item(item) {
  return { item_id: item.id, name: item.name, url: item.filename && item.status !== 'uploading' ? item.url : null };
}

function follow_queue() {
  store.watch('selected_item', (id) => {
    if (!gen.get('active') || !id) return;
    const item = store.get('items').find((entry) => entry.id === id);
    if (!item || (item.status === 'failed' && !item.filename)) return;
    if (gen.get('main')?.item_id === item.id) return;
    gen.set({ main: main_from_item(item), mask_painted: false, view: 'main' });
  });
  store.watch('items', (items) => {
    const main = gen.get('main');
    if (!main?.item_id) return;
    const item = items.find((entry) => entry.id === main.item_id);
    if (!item) return;
    if (item.status === 'failed' && !item.filename) {
      gen.set({ main: null });
      return;
    }
    const next = main_from_item(item);
    if (next.url !== main.url || next.name !== main.name) gen.set({ main: next });
  });
}

// ---- mounting ------------------------------------------------------------------------

function activate(on) {
  gen.set({ active: on });
  const frame = $('#workbench');
  if (on) frame.dataset.workspace = 'rh-gen';
  else if (frame.dataset.workspace === 'rh-gen') delete frame.dataset.workspace;
  if (on && store.get('account')) load_history();
}

export function init_rh_gen() {
  const stage_root = el('section', { class: 'img2img-stage rh-gen-stage', id: 'rh-gen-stage', 'aria-label': 'RH AI生图' });
  const panel_root = el('section', { class: 'img2img-panel rh-gen-panel', id: 'rh-gen-panel', 'aria-label': 'RH AI生图选项' });
  const tray_root = el('section', { class: 'img2img-tray rh-gen-tray', id: 'rh-gen-tray', 'aria-label': 'AI 生图结果与记录' });
  $('#stage').append(stage_root);
  $('.options').append(panel_root);
  $('.tray').append(tray_root);
  const result_tools = mount_stage(stage_root);
  mount_panel(panel_root);
  mount_results(tray_root, result_tools);
  follow_queue();
  store.watch('account', () => {
    gen.set({ cards: [], selected: null, stage_src: null, history: { status: 'idle', rows: [] } });
    if (gen.get('active') && store.get('account')) load_history();
  });
  store.watch('tool', (tool) => activate(tool === RH_GEN_TOOL));
  activate(store.get('tool') === RH_GEN_TOOL);
}
