// The workspace's stage: the main image with its mask editor, or a result
// at full size with a before / after slider against the main image it was
// made from, and its download, delete and "use as main image" actions.
import { el } from './dom.js';
import { make_icon } from './icons.js';
import { toast_error } from './toast.js';
import * as store from './state.js';
import * as ws from './img2img-state.js';
import { model_by_id } from './img2img-config.js';
import { create_compare } from './compare-slider.js';
import { create_mask_editor } from './mask-editor.js';
import { check_result, delete_result, result_url } from './img2img-results.js';

let editor = null;
// The main image and its mask, per account, so a reload brings them back
// together with the form's prompt: {name, url, mask} (mask: the editor's ops()).
const MAIN_KEY_PREFIX = 'lumidrel.img2img.main:';

// The account's main image as it was left, for the workspace's state (with
// `mask` to paint again and `restored` set), or null.
export function saved_main() {
  const account = store.get('account');
  const saved = account ? ws.read_stored(localStorage, MAIN_KEY_PREFIX + account, null) : null;
  if (!saved || typeof saved.url !== 'string' || !saved.url) return null;
  return { item_id: null, name: String(saved.name || ''), url: saved.url, mask: Array.isArray(saved.mask) ? saved.mask : [], restored: true };
}

// Only a main image shown in the editor is kept (one still uploading is
// not yet a picture to come back to).
function keep_main(ops) {
  const account = store.get('account');
  if (!account) return;
  const main = ws.get('main');
  const value = main?.url && editor?.size.width ? { name: main.name, url: main.url, mask: ops } : null;
  ws.write_stored(localStorage, MAIN_KEY_PREFIX + account, value);
}

// The painted mask as a PNG at the main image's size, or null.
export function read_mask() {
  return editor ? editor.to_png() : Promise.resolve(null);
}

function view_switch() {
  const buttons = [['main', '主图与遮罩'], ['result', '结果']].map(([value, text]) => {
    const button = el('button', { type: 'button', role: 'radio', dataset: { view: value }, text, id: `img2img-view-${value}` });
    button.addEventListener('click', () => ws.set({ view: value }));
    return button;
  });
  const group = el('div', { class: 'segmented view-switch', role: 'radiogroup', 'aria-label': '舞台内容' }, ...buttons);
  group.addEventListener('keydown', (event) => {
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (!step) return;
    event.preventDefault();
    const next = buttons[(buttons.indexOf(document.activeElement) + step + buttons.length) % buttons.length];
    next.focus();
    next.click();
  });
  const render = (view) => {
    for (const button of buttons) {
      const on = button.dataset.view === view;
      button.setAttribute('aria-checked', on ? 'true' : 'false');
      button.tabIndex = on ? 0 : -1;
    }
  };
  ws.watch('view', render);
  render(ws.get('view'));
  return group;
}

// ---- main image and mask ----------------------------------------------------------

function mount_main(body) {
  const empty = el('div', { class: 'img2img-empty' },
    el('span', { class: 'img2img-empty-icon', 'aria-hidden': 'true' }, make_icon('image')),
    el('span', { class: 'img2img-empty-title', text: '未选择主图' }),
    el('span', { class: 'img2img-empty-hint', text: '不选主图时按提示词生成；选择主图后可在这里涂抹要重绘的区域。拖入图片即可作为主图。' }));
  const loading = el('div', { class: 'img2img-empty', role: 'status' }, el('span', { class: 'img2img-empty-hint', text: '主图上传中…' }));
  const note = el('p', { class: 'mask-note', role: 'note' });
  const holder = el('div', { class: 'mask-editor' });
  const editing = el('div', { class: 'mask-panel' }, holder, note);
  body.replaceChildren(empty, loading, editing);
  editor = create_mask_editor(holder, {
    label: '遮罩',
    on_change: ({ painted, ops }) => {
      ws.set({ mask_painted: painted });
      keep_main(ops);
    },
  });

  let shown_url = null;
  const render = () => {
    const main = ws.get('main');
    empty.hidden = Boolean(main);
    loading.hidden = !main || Boolean(main.url);
    editing.hidden = !main?.url;
    const url = main?.url || null;
    if (url !== shown_url) {
      shown_url = url;
      if (url) {
        editor.set_image(url, main.mask || []).catch((err) => {
          if (shown_url !== url) return;
          ws.set({ main: null, main_error: main.restored ? '上次的主图已不在，请重新选择' : err.message });
        });
      } else {
        editor.clear_image();
      }
    }
    const model = model_by_id(ws.get('form').model);
    const can_mask = !model || model.supports_mask;
    editor.set_enabled(can_mask || ws.get('mask_painted'));
    note.textContent = can_mask
      ? '涂抹的区域会按提示词重绘，其余部分保持不变。'
      : '所选模型不支持遮罩：将按提示词处理整张主图。';
  };
  ws.watch(['main', 'form', 'models'], render);
  ws.watch('main', (main) => { if (!main?.url) keep_main([]); });
  ws.watch('view', (view) => { if (view === 'main') requestAnimationFrame(() => editor.layout()); });
  render();
}

// ---- result with compare -----------------------------------------------------------

function mount_result(body, tools) {
  const empty = el('div', { class: 'img2img-empty' },
    el('span', { class: 'img2img-empty-icon', 'aria-hidden': 'true' }, make_icon('image')),
    el('span', { class: 'img2img-empty-title', text: '还没有结果' }),
    el('span', { class: 'img2img-empty-hint', text: '填写提示词后点击“开始生成”，生成的图片会显示在这里。' }));
  const compare = create_compare();
  const { viewer, after } = compare;
  body.replaceChildren(empty, viewer);

  const download = el('a', { class: 'ghost-button small', id: 'img2img-download', download: '', text: '下载' });
  const reuse = el('button', { type: 'button', class: 'ghost-button small', id: 'img2img-reuse', text: '用作主图' });
  const remove = el('button', { type: 'button', class: 'ghost-button small danger', id: 'img2img-delete', text: '删除' });
  tools.replaceChildren(download, reuse, remove);

  const selected = () => ws.get('results').find((entry) => entry.filename === ws.get('selected_result')) || null;
  const render = () => {
    const entry = selected();
    empty.hidden = Boolean(entry);
    viewer.hidden = !entry;
    for (const control of [reuse, remove]) control.disabled = !entry;
    download.classList.toggle('disabled', !entry);
    download.setAttribute('aria-disabled', entry ? 'false' : 'true');
    if (!entry) {
      download.removeAttribute('href');
      compare.clear();
      return;
    }
    const src = result_url(entry.filename);
    download.href = src;
    download.setAttribute('download', entry.filename);
    compare.show(src, entry.main_url || null);
  };
  // The full picture did not load: the gallery drops it only if its file
  // is gone (a picture too large to decode, or a server restarting, is not).
  after.addEventListener('error', () => {
    const entry = selected();
    if (entry && after.getAttribute('src') === result_url(entry.filename)) check_result(entry.filename);
  });

  reuse.addEventListener('click', () => {
    const entry = selected();
    if (!entry) return;
    ws.set({ main: { item_id: null, name: `结果 ${entry.filename}`, url: result_url(entry.filename) }, main_error: '', view: 'main' });
  });
  remove.addEventListener('click', async () => {
    const entry = selected();
    if (!entry) return;
    remove.disabled = true;
    try {
      await delete_result(entry.filename);
    } catch (err) {
      toast_error(err);
    } finally {
      remove.disabled = !selected();
    }
  });

  ws.watch(['results', 'selected_result'], render);
  render();
}

export function mount_stage(root) {
  const main_body = el('div', { class: 'img2img-view', id: 'img2img-main-view' });
  const result_body = el('div', { class: 'img2img-view', id: 'img2img-result-view' });
  const result_tools = el('div', { class: 'img2img-result-tools' });
  root.replaceChildren(
    el('div', { class: 'stage-toolbar' },
      view_switch(),
      result_tools),
    el('div', { class: 'stage-body img2img-stage-body' }, main_body, result_body));
  mount_main(main_body);
  mount_result(result_body, result_tools);
  const render = (view) => {
    main_body.hidden = view !== 'main';
    result_body.hidden = view !== 'result';
    result_tools.hidden = view !== 'result';
  };
  ws.watch('view', render);
  render(ws.get('view'));
}
