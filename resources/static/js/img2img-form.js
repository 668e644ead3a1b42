// The workspace's options panel: model, prompt, ratio and resolution, count,
// "keep ratio", the main image and the reference images, and the run button
// with the line under it that says why it cannot run yet. The form's values
// are kept in localStorage, so the last settings are there after a restart.
import { el } from './dom.js';
import { make_icon } from './icons.js';
import * as store from './state.js';
import { is_supported_image, store_file } from './uploads.js';
import { show_toast } from './toast.js';
import * as ws from './img2img-state.js';
import { load_config, model_by_id, request_problem } from './img2img-config.js';
import { mount_runs, start_generation } from './img2img-run.js';

const FORM_KEY = 'lumidrel.img2img.form';
const PROMPT_LIMIT = 4000;
const PREFERRED_RESOLUTION = '2K';

let read_mask = async () => null;

function default_form() {
  return { model: '', prompt: '', ratio: '', resolution: '', count: 1, preserve_ratio: false };
}

export function set_form(patch) {
  const form = { ...ws.get('form'), ...patch };
  ws.set({ form });
  const { prompt, ...kept } = form;
  ws.write_stored(localStorage, FORM_KEY, { ...kept, prompt: prompt.slice(0, PROMPT_LIMIT) });
}

// Brings ratio, resolution and count within what the chosen model offers,
// keeping the user's choice wherever it still fits.
function fit_to_model(form) {
  const model = model_by_id(form.model) || ws.get('models')[0] || null;
  if (!model) return form;
  const ratio = model.ratios.includes(form.ratio) ? form.ratio : model.ratios[0];
  const resolution = model.resolutions.includes(form.resolution) ? form.resolution
    : model.resolutions.includes(PREFERRED_RESOLUTION) ? PREFERRED_RESOLUTION : model.resolutions[0];
  const count = Math.min(model.max_count, Math.max(1, Math.floor(Number(form.count)) || 1));
  return { ...form, model: model.id, ratio, resolution, count };
}

// Fills the form from a history row (the "reopen" of the history list).
export function fill_from_history(job) {
  const form = {
    model: String(job.model || ''),
    prompt: String(job.prompt || ''),
    ratio: String(job.ratio || ''),
    resolution: String(job.resolution || ''),
    count: Math.max(1, Math.floor(Number(job.count)) || 1),
    preserve_ratio: Number(job.preserve_ratio) === 1 || job.preserve_ratio === true,
  };
  const fitted = fit_to_model(form);
  set_form(fitted);
  if (form.model && fitted.model !== form.model) {
    const name = model_by_id(fitted.model)?.name || fitted.model;
    show_toast({ kind: 'warning', text: `记录中的模型“${form.model}”已不可用，已换用“${name}”，请检查参数` });
  }
}

// ---- building the panel ------------------------------------------------------------

function field(label_text, control, { id, note } = {}) {
  return el('div', { class: 'field' },
    el('label', { class: 'field-label', for: id, text: label_text }), control, note || null);
}

function select(id, label) {
  return el('select', { class: 'input select', id, name: id, 'aria-label': label });
}

function fill_select(node, values, current, text = (value) => value) {
  const wanted = values.map(String);
  const have = Array.from(node.options).map((option) => option.value);
  const labels = values.map((value) => text(value));
  const shown = Array.from(node.options).map((option) => option.textContent);
  if (JSON.stringify(wanted) !== JSON.stringify(have) || JSON.stringify(labels) !== JSON.stringify(shown)) {
    node.replaceChildren(...values.map((value, i) => el('option', { value: String(value), text: labels[i] })));
  }
  node.value = current === undefined || current === null ? '' : String(current);
}

export function mount_form(panel, { mask_reader }) {
  read_mask = mask_reader;
  const saved = ws.read_stored(localStorage, FORM_KEY, null);
  ws.set({ form: { ...default_form(), ...(saved && typeof saved === 'object' ? saved : {}) } });

  const model = select('img2img-model', '模型');
  const prompt = el('textarea', {
    class: 'input textarea', id: 'img2img-prompt', name: 'prompt', rows: '4', maxlength: String(PROMPT_LIMIT),
    placeholder: '描述想要的画面，或要怎样修改主图', 'aria-describedby': 'img2img-prompt-count',
  });
  const prompt_count = el('span', { class: 'field-note', id: 'img2img-prompt-count' });
  const ratio = select('img2img-ratio', '画面比例');
  const resolution = select('img2img-resolution', '分辨率');
  const count = select('img2img-count', '生成张数');
  const preserve = el('input', { type: 'checkbox', id: 'img2img-preserve', name: 'preserve_ratio' });
  const retry = el('button', { type: 'button', class: 'ghost-button small', text: '重新读取模型配置', hidden: true });
  retry.addEventListener('click', () => load_config().catch(() => {}));

  // ---- main image ------------------------------------------------------------------
  const main_thumb = el('div', { class: 'main-thumb' });
  const main_name = el('span', { class: 'main-name' });
  const main_meta = el('span', { class: 'main-meta' });
  const main_file = el('input', { type: 'file', accept: 'image/*,.jpg,.jpeg,.png,.webp,.bmp,.tif,.tiff', hidden: true });
  const main_pick = el('button', { type: 'button', class: 'ghost-button small', id: 'img2img-main-pick', text: '选择文件' });
  const main_queue = el('button', { type: 'button', class: 'ghost-button small', id: 'img2img-main-queue', text: '用队列图片' });
  const main_mask = el('button', { type: 'button', class: 'ghost-button small', id: 'img2img-main-mask', text: '涂抹遮罩' });
  const main_remove = el('button', { type: 'button', class: 'ghost-button small', id: 'img2img-main-remove', text: '移除' });
  const main_error = el('p', { class: 'field-error', role: 'alert' });
  main_pick.addEventListener('click', () => main_file.click());
  main_file.addEventListener('change', () => {
    const files = Array.from(main_file.files || []);
    main_file.value = '';
    if (files.length) choose_main_file(files[0]);
  });
  main_queue.addEventListener('click', () => {
    const item = queue_selection();
    if (item) ws.set({ main: { item_id: item.id, name: item.name, url: item.url }, main_error: '', view: 'main' });
  });
  main_mask.addEventListener('click', () => ws.set({ view: 'main' }));
  main_remove.addEventListener('click', () => ws.set({ main: null, main_error: '' }));

  // ---- references ------------------------------------------------------------------
  const ref_list = el('ul', { class: 'ref-list', 'aria-label': '参考图' });
  const ref_file = el('input', { type: 'file', accept: 'image/*,.jpg,.jpeg,.png,.webp,.bmp', multiple: true, hidden: true });
  const ref_add = el('button', { type: 'button', class: 'ghost-button small', id: 'img2img-ref-add' }, make_icon('plus'), '添加参考图');
  const ref_count = el('span', { class: 'field-note' });
  ref_add.addEventListener('click', () => ref_file.click());
  ref_file.addEventListener('change', () => {
    add_references(Array.from(ref_file.files || []));
    ref_file.value = '';
  });

  const form = el('form', { class: 'img2img-form', id: 'img2img-form', novalidate: true, 'aria-label': 'AI 图像参数' },
    field('模型', model, { id: 'img2img-model' }),
    field('提示词', prompt, { id: 'img2img-prompt', note: prompt_count }),
    el('div', { class: 'field-pair' },
      field('画面比例', ratio, { id: 'img2img-ratio' }),
      field('分辨率', resolution, { id: 'img2img-resolution' })),
    el('div', { class: 'field-pair' },
      field('生成张数', count, { id: 'img2img-count' }),
      el('div', { class: 'field' },
        el('span', { class: 'field-label', text: '主图比例' }),
        el('label', { class: 'check', title: '主图按原比例放进画布，生成后再裁回原图比例' }, preserve, el('span', { text: '保持原图比例' })))),
    el('div', { class: 'field' },
      el('span', { class: 'field-label', id: 'img2img-main-label', text: '主图（可选）' }),
      el('div', { class: 'main-card', role: 'group', 'aria-labelledby': 'img2img-main-label' },
        main_thumb,
        el('div', { class: 'main-info' }, main_name, main_meta),
        el('div', { class: 'main-actions' }, main_pick, main_queue, main_mask, main_remove)),
      main_error, main_file),
    el('div', { class: 'field' },
      el('div', { class: 'field-head' }, el('span', { class: 'field-label', id: 'img2img-ref-label', text: '参考图（可选）' }), ref_count),
      ref_list,
      el('div', { class: 'ref-actions' }, ref_add),
      ref_file));

  const run_button = el('button', { type: 'submit', form: 'img2img-form', class: 'primary-button', id: 'img2img-run', disabled: true },
    make_icon('play'), el('span', { text: '开始生成' }));
  const hint = el('p', { class: 'run-hint', id: 'img2img-hint', role: 'status' });
  const runs = el('ul', { class: 'run-list', id: 'img2img-runs', 'aria-label': '生成任务', hidden: true });

  panel.replaceChildren(
    el('div', { class: 'options-scroll' },
      el('div', { class: 'panel-title', text: 'AI 图像' }),
      el('div', { class: 'tool-summary' },
        el('div', { class: 'tool-summary-head' },
          el('span', { class: 'tool-icon large', 'aria-hidden': 'true' }, el('span', { class: 'tool-glyph', text: '✦' })),
          el('div', {},
            el('h2', { class: 'tool-summary-name', text: 'AI 图像' }),
            el('div', { class: 'tool-summary-meta' }, el('span', { class: 'pill', text: '云端 · 管理端模型' })))),
        el('p', { class: 'tool-summary-desc', text: '用管理端提供的模型按提示词生成图片，或在主图上涂抹遮罩重绘局部；结果保存在本机。' })),
      el('div', { class: 'field-group' }, form, retry)),
    el('div', { class: 'options-footer' },
      runs,
      el('div', { class: 'run-buttons single' }, run_button),
      hint));
  mount_runs(runs);

  // ---- input ------------------------------------------------------------------------
  model.addEventListener('change', () => set_form(fit_to_model({ ...ws.get('form'), model: model.value })));
  prompt.addEventListener('input', () => set_form({ prompt: prompt.value }));
  ratio.addEventListener('change', () => set_form({ ratio: ratio.value }));
  resolution.addEventListener('change', () => set_form({ resolution: resolution.value }));
  count.addEventListener('change', () => set_form({ count: Number(count.value) }));
  preserve.addEventListener('change', () => set_form({ preserve_ratio: preserve.checked }));
  prompt.addEventListener('keydown', (event) => {
    // Enter writes a new line in the prompt; Ctrl+Enter starts the run.
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      form.requestSubmit();
    }
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    submit();
  });

  // ---- output -----------------------------------------------------------------------
  const render_form = () => {
    const models = ws.get('models');
    let values = ws.get('form');
    if (models.length) {
      const fitted = fit_to_model(values);
      if (JSON.stringify(fitted) !== JSON.stringify(values)) {
        set_form(fitted);
        return;
      }
    }
    const chosen = model_by_id(values.model);
    fill_select(model, ['', ...models.map((entry) => entry.id)], chosen ? chosen.id : '',
      (id) => (id ? model_by_id(id)?.name || id : models.length ? '请选择模型' : '暂无可用模型'));
    model.options[0].disabled = true;
    fill_select(ratio, chosen ? chosen.ratios : [], values.ratio);
    fill_select(resolution, chosen ? chosen.resolutions : [], values.resolution);
    fill_select(count, chosen ? Array.from({ length: chosen.max_count }, (_, i) => i + 1) : [], values.count, (n) => `${n} 张`);
    for (const control of [model, ratio, resolution, count]) control.disabled = !models.length;
    if (prompt.value !== values.prompt) prompt.value = values.prompt;
    prompt_count.textContent = `${values.prompt.length}/${PROMPT_LIMIT}`;
    preserve.checked = Boolean(values.preserve_ratio);
    render_references();
  };

  const render_main = () => {
    const main = ws.get('main');
    const queued = queue_selection();
    main_thumb.replaceChildren(main?.url ? el('img', { src: main.url, alt: '' }) : make_icon('image'));
    main_name.textContent = main ? main.name : '未选择主图';
    main_meta.textContent = !main ? '不选主图时按提示词生成'
      : !main.url ? '上传中…'
        : ws.get('mask_painted') ? '已涂抹遮罩' : '未涂抹遮罩';
    main_queue.disabled = !queued || (main && main.item_id === queued.id);
    main_queue.title = queued ? `使用队列中选中的「${queued.name}」` : '队列中没有选中的图片';
    main_mask.disabled = !main?.url;
    main_remove.disabled = !main;
    main_error.textContent = ws.get('main_error');
    main_error.hidden = !ws.get('main_error');
  };

  function render_references() {
    const references = ws.get('references');
    const chosen = model_by_id(ws.get('form').model);
    const limit = chosen ? chosen.max_references : 0;
    ref_list.replaceChildren(...references.map((entry, i) => {
      const remove = el('button', { type: 'button', class: 'ref-remove', 'aria-label': `移除参考图 ${i + 1}`, title: '移除' }, make_icon('close'));
      remove.addEventListener('click', () => remove_reference(entry.id));
      return el('li', { class: 'ref-item', title: entry.name }, el('img', { src: entry.url, alt: `参考图 ${i + 1}` }), remove);
    }));
    ref_list.hidden = !references.length;
    ref_count.textContent = chosen && chosen.supports_references ? `${references.length}/${limit}` : chosen ? '所选模型不支持' : '';
    ref_add.disabled = !chosen || !chosen.supports_references || references.length >= limit;
  }

  const render_hint = () => {
    const { text, ready, soon } = readiness();
    run_button.disabled = !ready;
    hint.textContent = text;
    hint.dataset.tone = soon ? 'soon' : '';
    retry.hidden = ws.get('config_status') !== 'error' || Boolean(soon);
  };

  ws.watch(['form', 'models'], () => { render_form(); render_hint(); });
  ws.watch('references', () => { render_references(); render_hint(); });
  ws.watch(['main', 'main_error', 'mask_painted'], () => { render_main(); render_hint(); });
  ws.watch(['config_status', 'config_error', 'submitting'], render_hint);
  store.watch(['account'], render_hint);
  store.watch(['items', 'selected_item'], render_main);
  render_form();
  render_main();
  render_hint();
}

function queue_selection() {
  const item = store.get('items').find((entry) => entry.id === store.get('selected_item'));
  return item && item.filename && item.status !== 'uploading' ? item : null;
}

// The server stores the picked main image (so the result can be compared
// with it, even after a reload) without putting it in the upscaling queue:
// it is meant for the workspace only.
async function choose_main_file(file) {
  const picked = { item_id: null, name: file.name || '主图', url: null };
  ws.set({ main: picked, main_error: '', view: 'main' });
  try {
    const record = await store_file(file);
    if (ws.get('main') === picked) ws.set({ main: { ...picked, url: record.url } });
  } catch (err) {
    if (ws.get('main') === picked) ws.set({ main: null, main_error: `主图上传失败：${err.message}` });
  }
}

// ---- references --------------------------------------------------------------------

let next_reference = 1;

function add_references(files) {
  const images = files.filter(is_supported_image);
  if (images.length < files.length) show_toast({ kind: 'warning', text: '参考图只支持 JPG、PNG、WEBP 或 BMP 图片' });
  if (!images.length) return;
  const added = images.map((file) => ({ id: `ref-${next_reference++}`, name: file.name, file, url: URL.createObjectURL(file) }));
  ws.set({ references: [...ws.get('references'), ...added] });
}

function remove_reference(id) {
  const gone = ws.get('references').find((entry) => entry.id === id);
  if (gone) URL.revokeObjectURL(gone.url);
  ws.set({ references: ws.get('references').filter((entry) => entry.id !== id) });
}

export function clear_references() {
  for (const entry of ws.get('references')) URL.revokeObjectURL(entry.url);
  ws.set({ references: [] });
}

// ---- readiness and submission --------------------------------------------------------

function current_request() {
  const form = ws.get('form');
  return {
    model: model_by_id(form.model),
    prompt: form.prompt.trim(),
    ratio: form.ratio,
    resolution: form.resolution,
    count: Number(form.count),
    preserve_ratio: Boolean(form.preserve_ratio),
  };
}

// {text, ready}: what the line under the run button says, and whether the
// button may be pressed.
function readiness() {
  const status = ws.get('config_status');
  const main = ws.get('main');
  const not = (text) => ({ text, ready: false });
  if (!store.get('account')) return not('登录后可使用 AI 图像');
  if (status === 'idle' || status === 'loading') return not('正在读取模型配置…');
  if (status === 'error') {
    const err = ws.get('config_error');
    // A program without the service's routes: not ready yet, not a fault.
    if (err?.is_missing_route) return { text: '即将推出：AI 图像服务还在开发中', ready: false, soon: true };
    return not(err?.message || '模型配置读取失败');
  }
  if (!ws.get('models').length) return not('管理端暂未提供可用模型');
  if (main && !main.url) return not('主图上传中，请稍候');
  const request = current_request();
  const problem = request_problem(request.model, {
    ...request,
    has_main: Boolean(main),
    mask_painted: Boolean(main) && ws.get('mask_painted'),
    reference_count: ws.get('references').length,
  });
  if (problem) return not(problem);
  if (ws.get('submitting')) return not('正在提交，请稍候');
  return { text: `将用「${request.model.name}」生成 ${request.count} 张图片`, ready: true };
}

async function submit() {
  if (!readiness().ready) return;
  const request = current_request();
  const main = ws.get('main');
  let mask = null;
  // Claim the button at once: reading the mask takes a moment.
  ws.set({ submitting: true });
  try {
    mask = main && ws.get('mask_painted') ? await read_mask() : null;
  } finally {
    ws.set({ submitting: false });
  }
  await start_generation({
    ...request,
    main: main ? { url: main.url, name: main.name } : null,
    mask,
    references: ws.get('references').map((entry) => ({ file: entry.file, name: entry.name })),
  });
}
