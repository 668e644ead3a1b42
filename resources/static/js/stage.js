// The stage: the drop zone while nothing is loaded, otherwise the viewer of
// the selected image (fit or 100 %, dragging to pan, middle-button panning
// through the desktop bridge). Files come in by drag and drop anywhere on the
// window, the file picker (also Ctrl+O) and paste (Ctrl+V).
import { $, el, format_bytes } from './dom.js';
import { bridge_available, call_bridge, on_native_pan } from './bridge.js';
import * as store from './state.js';
import { add_items } from './tray.js';
import { show_toast, toast_error } from './toast.js';

const IMAGE_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'webp', 'bmp', 'tif', 'tiff', 'gif']);
const LISTED_REFUSALS = 5;

function is_image(file) {
  if (file.type && file.type.startsWith('image/')) return true;
  const ext = file.name.includes('.') ? file.name.split('.').pop().toLowerCase() : '';
  return IMAGE_EXTENSIONS.has(ext);
}

// Every file that is not taken is named, never silently dropped.
export function import_files(files) {
  const list = Array.from(files || []);
  if (!list.length) return [];
  const accepted = list.filter(is_image);
  const refused = list.filter((file) => !is_image(file)).map((file) => file.name || '未命名文件');
  if (refused.length) {
    const shown = refused.slice(0, LISTED_REFUSALS).join('、');
    const more = refused.length > LISTED_REFUSALS ? ` 等 ${refused.length} 个文件` : '';
    show_toast({ kind: 'warning', text: `不是支持的图片，已跳过：${shown}${more}` });
  }
  return add_items(accepted.map((file) => ({ name: file.name || '剪贴板图片.png', size: file.size, file, url: URL.createObjectURL(file) })));
}

// ---- viewer -------------------------------------------------------------------

let actual_size = false;

function set_view_mode(actual) {
  actual_size = actual;
  $('#viewer').classList.toggle('actual', actual);
  $('#view-fit').setAttribute('aria-pressed', actual ? 'false' : 'true');
  $('#view-actual').setAttribute('aria-pressed', actual ? 'true' : 'false');
}

function render_stage() {
  const items = store.get('items');
  const item = items.find((entry) => entry.id === store.get('selected_item')) || null;
  const viewer = $('#viewer');
  const image = $('#viewer-image');
  $('#dropzone').hidden = Boolean(item);
  viewer.hidden = !item;
  $('#view-fit').disabled = !item;
  $('#view-actual').disabled = !item;
  const title = $('#stage-title');
  if (!item) {
    title.replaceChildren(document.createTextNode('未选择图片'));
    image.removeAttribute('src');
    return;
  }
  const src = item.result_url || item.url;
  if (image.getAttribute('src') !== src) {
    image.src = src;
    image.alt = item.name;
  }
  const meta = [];
  if (image.naturalWidth && image.complete) meta.push(`${image.naturalWidth} × ${image.naturalHeight}`);
  if (item.size) meta.push(format_bytes(item.size));
  title.replaceChildren(el('span', { class: 'stage-name', text: item.name }), el('span', { class: 'stage-meta', text: meta.join(' · ') }));
}

function wire_pan() {
  const viewer = $('#viewer');
  let drag = null;
  let last_pointer = null;
  viewer.addEventListener('pointerdown', (event) => {
    if (!actual_size || (event.button !== 0 && event.button !== 1)) return;
    event.preventDefault();
    drag = { x: event.clientX, y: event.clientY, left: viewer.scrollLeft, top: viewer.scrollTop };
    viewer.setPointerCapture(event.pointerId);
    viewer.classList.add('panning');
  });
  viewer.addEventListener('pointermove', (event) => {
    last_pointer = { x: event.clientX, y: event.clientY };
    if (!drag) return;
    viewer.scrollLeft = drag.left - (event.clientX - drag.x);
    viewer.scrollTop = drag.top - (event.clientY - drag.y);
  });
  const end = () => {
    drag = null;
    viewer.classList.remove('panning');
  };
  viewer.addEventListener('pointerup', end);
  viewer.addEventListener('pointercancel', end);
  viewer.addEventListener('dblclick', () => set_view_mode(!actual_size));
  // The desktop window reports the middle button itself (the web view would
  // take it for autoscrolling), so a press starts a pan from where the
  // pointer was last seen.
  on_native_pan(() => {
    if (!actual_size || viewer.hidden || !last_pointer) return;
    drag = { x: last_pointer.x, y: last_pointer.y, left: viewer.scrollLeft, top: viewer.scrollTop };
    viewer.classList.add('panning');
  }, end);
}

// ---- bringing files in ----------------------------------------------------------

function open_picker() {
  if (document.getElementById('workbench').inert) return;
  $('#file-input').click();
}

async function paste_from_bridge() {
  try {
    const reply = await call_bridge('import_clipboard_uploads');
    const items = Array.isArray(reply?.items) ? reply.items : [];
    add_items(items.map((entry) => ({ name: entry.original_name || entry.filename, filename: entry.filename, url: `/uploads/${encodeURIComponent(entry.filename)}` })));
    if (!reply?.success && reply?.error) show_toast({ kind: 'warning', text: reply.error });
    else if (reply?.skipped > 0) show_toast({ kind: 'warning', text: `有 ${reply.skipped} 个文件未能导入` });
  } catch (err) {
    toast_error(err);
  }
}

function wire_import() {
  const input = $('#file-input');
  input.addEventListener('change', () => {
    import_files(input.files);
    input.value = '';
  });
  $('#dropzone').addEventListener('click', open_picker);
  $('#open-files').addEventListener('click', open_picker);

  const overlay = $('#drop-overlay');
  let depth = 0;
  const has_files = (event) => Array.from(event.dataTransfer?.types || []).includes('Files');
  window.addEventListener('dragenter', (event) => {
    if (!has_files(event) || $('#workbench').inert) return;
    depth += 1;
    overlay.hidden = false;
  });
  window.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (!depth) overlay.hidden = true;
  });
  window.addEventListener('dragover', (event) => {
    if (has_files(event)) event.preventDefault();
  });
  window.addEventListener('drop', (event) => {
    if (!has_files(event)) return;
    event.preventDefault();
    depth = 0;
    overlay.hidden = true;
    if (!$('#workbench').inert) import_files(event.dataTransfer.files);
  });

  document.addEventListener('keydown', (event) => {
    if ($('#workbench').inert || !(event.ctrlKey || event.metaKey)) return;
    const key = event.key.toLowerCase();
    if (key === 'o') {
      event.preventDefault();
      open_picker();
    } else if (key === 'v' && bridge_available('import_clipboard_uploads') && !is_text_field(event.target)) {
      // The desktop clipboard also carries copied files and folders, which
      // only the bridge can read; it replaces the browser's paste.
      event.preventDefault();
      paste_from_bridge();
    }
  });
  document.addEventListener('paste', (event) => {
    if ($('#workbench').inert || is_text_field(event.target)) return;
    const files = Array.from(event.clipboardData?.files || []);
    if (!files.length) return;
    event.preventDefault();
    import_files(files);
  });
}

function is_text_field(target) {
  return target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));
}

export function init_stage() {
  wire_import();
  wire_pan();
  $('#view-fit').addEventListener('click', () => set_view_mode(false));
  $('#view-actual').addEventListener('click', () => set_view_mode(true));
  $('#viewer-image').addEventListener('load', render_stage);
  store.watch(['items', 'selected_item'], render_stage);
  render_stage();
}
