// The stage: the drop zone while nothing is loaded, otherwise the viewer of
// the selected image (fit, 100 % or any zoom, dragging to pan, middle-button
// panning through the desktop bridge, rotation of the stored image). Files
// come in by drag and drop anywhere on the window, the file picker (also
// Ctrl+O) and paste (Ctrl+V); the server stores and checks them.
import { $, el, format_bytes } from './dom.js';
import { bridge_available, call_bridge, on_native_pan } from './bridge.js';
import * as store from './state.js';
import { add_stored, is_rotating, rotate_item, upload_files } from './uploads.js';
import { show_toast, toast_error } from './toast.js';

export function import_files(files) {
  return upload_files(files);
}

// ---- viewer -------------------------------------------------------------------
// The viewer shows the selected item's picture; once it has a result, the
// result lies over the original in one canvas and a handle splits them (drag
// it, arrow keys on it, or C to flip between before and after). Both pictures
// share the canvas's size, so zoom and pan always move them together. Sizes
// and the zoom label are those of the result when there is one.

// null: the picture fits the stage; otherwise its scale (1 = 100 %).
let zoom = null;
const MIN_ZOOM = 0.05;
const MAX_ZOOM = 8;
const ZOOM_STEP = 1.25;
let split = 50;  // percent of the width showing the original
const COMPACT_WIDTH = 160;

function selected_item() {
  return store.get('items').find((entry) => entry.id === store.get('selected_item')) || null;
}

// The picture that sets the canvas size: the result once it has loaded.
function main_picture() {
  const result = $('#viewer-result');
  if (!result.hidden && result.naturalWidth) return result;
  return $('#viewer-image');
}

// The scale at which the whole picture shows inside the viewer, letterboxed,
// never enlarged beyond 100 %.
function fit_scale(image, viewer) {
  if (!image.naturalWidth || !image.naturalHeight || !viewer.clientWidth || !viewer.clientHeight) return 1;
  return Math.min(1, viewer.clientWidth / image.naturalWidth, viewer.clientHeight / image.naturalHeight);
}

// The canvas always carries its shown size in pixels: CSS alone cannot fit
// a picture into a grid cell whose height it does not know.
function apply_size() {
  const canvas = $('#viewer-canvas');
  const image = main_picture();
  if (!image.naturalWidth) {
    canvas.style.width = '';
    canvas.style.height = '';
    return;
  }
  const scale = zoom ?? fit_scale(image, $('#viewer'));
  const width = Math.max(1, Math.round(image.naturalWidth * scale));
  canvas.style.width = `${width}px`;
  canvas.style.height = `${Math.max(1, Math.round(image.naturalHeight * scale))}px`;
  // The before / after tags would cover (or spill past) a picture shown this small.
  canvas.classList.toggle('compact', width < COMPACT_WIDTH);
}

// Sets the zoom, keeping the point under (x, y) of the viewer (its centre
// by default) where it is.
function set_zoom(value, anchor = null) {
  const viewer = $('#viewer');
  const image = main_picture();
  const before = zoom ?? fit_scale(image, viewer);
  zoom = value === null ? null : Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, value));
  viewer.classList.toggle('actual', zoom !== null);
  if (zoom === null || !image.naturalWidth) {
    apply_size();
  } else {
    // Measured on the canvas itself: fitted or smaller than the viewer, it
    // sits centred, not at the scroll origin.
    const frame = viewer.getBoundingClientRect();
    const point = anchor || { x: viewer.clientWidth / 2, y: viewer.clientHeight / 2 };
    const canvas = $('#viewer-canvas');
    const old_box = canvas.getBoundingClientRect();
    const content_x = (frame.left + point.x - old_box.left) / before;
    const content_y = (frame.top + point.y - old_box.top) / before;
    apply_size();
    const new_box = canvas.getBoundingClientRect();
    viewer.scrollLeft += new_box.left + content_x * zoom - (frame.left + point.x);
    viewer.scrollTop += new_box.top + content_y * zoom - (frame.top + point.y);
  }
  render_zoom();
}

function zoom_by(factor, anchor) {
  set_zoom((zoom ?? fit_scale(main_picture(), $('#viewer'))) * factor, anchor);
}

function render_zoom() {
  const image = main_picture();
  const shown = zoom ?? fit_scale(image, $('#viewer'));
  $('#zoom-level').textContent = image.naturalWidth ? `${Math.round(shown * 100)}%` : '';
  $('#view-fit').setAttribute('aria-pressed', zoom === null ? 'true' : 'false');
  $('#view-actual').setAttribute('aria-pressed', zoom === 1 ? 'true' : 'false');
}

// A new picture (another item, or a new result of this one) opens fitted,
// never at the zoom and pan left over from the one before.
function reset_view() {
  const viewer = $('#viewer');
  zoom = null;
  viewer.classList.remove('actual');
  viewer.scrollLeft = 0;
  viewer.scrollTop = 0;
  apply_size();
}

function comparing() {
  return !$('#viewer-result').hidden;
}

function set_split(value) {
  split = Math.min(100, Math.max(0, value));
  $('#viewer-result').style.clipPath = `inset(0 0 0 ${split}%)`;
  const handle = $('#compare-handle');
  handle.style.left = `${split}%`;
  handle.setAttribute('aria-valuenow', String(Math.round(split)));
  handle.setAttribute('aria-valuetext', split >= 100 ? '处理前' : split <= 0 ? '处理后' : `处理前 ${Math.round(split)}%`);
}

function render_compare(item) {
  const result = $('#viewer-result');
  const has_result = Boolean(item && item.result_url && item.url);
  const src = has_result ? item.result_url : '';
  if (!has_result) {
    result.hidden = true;
    result.removeAttribute('src');
  } else if (result.getAttribute('src') !== src) {
    result.hidden = false;
    result.src = src;
    reset_view();
  }
  for (const id of ['#compare-handle', '#compare-before', '#compare-after']) $(id).hidden = !has_result;
  const actions = $('#result-actions');
  actions.hidden = !(item && item.result_url);
  // The download link's name and format are the results module's.
  if (item && item.result_url) $('#result-open').href = item.result_url;
}

function render_stage() {
  const item = selected_item();
  const viewer = $('#viewer');
  const image = $('#viewer-image');
  // A refused upload has no picture: the stage tells why instead.
  const refused = Boolean(item && item.status === 'failed' && !item.url && !item.result_url);
  $('#dropzone').hidden = Boolean(item);
  viewer.hidden = !item || refused;
  $('#stage-failed').hidden = !refused;
  $('#stage-failed-reason').textContent = refused ? item.message || '上传失败' : '';
  for (const id of ['#view-fit', '#view-actual', '#zoom-out', '#zoom-in']) $(id).disabled = !item;
  const can_rotate = Boolean(item && item.filename && !is_rotating(item.id) && item.status !== 'uploading');
  $('#rotate-left').disabled = !can_rotate;
  $('#rotate-right').disabled = !can_rotate;
  const title = $('#stage-title');
  render_compare(item);
  if (!item) {
    title.replaceChildren(document.createTextNode('未选择图片'));
    title.removeAttribute('title');
    image.removeAttribute('src');
    render_zoom();
    return;
  }
  // Without the original (a result reopened from the history), the result
  // is the one picture.
  const src = item.url || item.result_url;
  if (!src) {
    image.removeAttribute('src');
  } else if (image.getAttribute('src') !== src) {
    image.src = src;
    image.alt = item.name;
    reset_view();
  }
  const meta = [];
  const shown = main_picture();
  // The size is never cut short: it is the one detail a result is judged by.
  const size = shown.getAttribute('src') && shown.naturalWidth && shown.complete ? `${shown.naturalWidth} × ${shown.naturalHeight}` : '';
  if (item.size && !comparing()) meta.push(format_bytes(item.size));
  // A failure is told by the card's failure strip, not the title.
  title.replaceChildren(...[
    el('span', { class: 'stage-name', text: item.name }),
    size ? el('span', { class: 'stage-size', text: size }) : null,
    el('span', { class: 'stage-meta', text: meta.join(' · ') }),
  ].filter(Boolean));
  // The whole title on hover, whatever the toolbar had to cut.
  title.title = [item.name, size, ...meta].filter(Boolean).join(' · ');
  render_zoom();
}

function wire_compare() {
  const handle = $('#compare-handle');
  const canvas = $('#viewer-canvas');
  let dragging = false;
  const follow = (event) => {
    const box = canvas.getBoundingClientRect();
    if (box.width > 0) set_split(((event.clientX - box.left) / box.width) * 100);
  };
  handle.addEventListener('pointerdown', (event) => {
    event.preventDefault();
    event.stopPropagation();  // the viewer would start panning
    dragging = true;
    handle.setPointerCapture(event.pointerId);
    handle.focus();
  });
  handle.addEventListener('pointermove', (event) => {
    if (dragging) follow(event);
  });
  const end = () => { dragging = false; };
  handle.addEventListener('pointerup', end);
  handle.addEventListener('pointercancel', end);
  handle.addEventListener('keydown', (event) => {
    const step = { ArrowLeft: -5, ArrowRight: 5, Home: -100, End: 100 }[event.key];
    if (step === undefined) return;
    event.preventDefault();
    event.stopPropagation();
    set_split(split + step);
  });
  // C flips between the whole original and the whole result.
  document.addEventListener('keydown', (event) => {
    if (event.key.toLowerCase() !== 'c' || event.ctrlKey || event.metaKey || event.altKey) return;
    if (!comparing() || $('#workbench').inert || is_text_field(event.target)) return;
    event.preventDefault();
    set_split(split >= 50 ? 0 : 100);
  });
  set_split(split);
}

function wire_pan() {
  const viewer = $('#viewer');
  let drag = null;
  let last_pointer = null;
  viewer.addEventListener('pointerdown', (event) => {
    if (zoom === null || (event.button !== 0 && event.button !== 1)) return;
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
  viewer.addEventListener('dblclick', () => set_zoom(zoom === null ? 1 : null));
  // The wheel zooms around the pointer, as in image viewers (with or
  // without Ctrl); panning is the drag.
  viewer.addEventListener('wheel', (event) => {
    event.preventDefault();
    if (!event.deltaY || !main_picture().naturalWidth) return;
    const box = viewer.getBoundingClientRect();
    zoom_by(event.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, { x: event.clientX - box.left, y: event.clientY - box.top });
  }, { passive: false });
  // The desktop window reports the middle button itself (the web view would
  // take it for autoscrolling), so a press starts a pan from where the
  // pointer was last seen.
  on_native_pan(() => {
    if (zoom === null || viewer.hidden || !last_pointer) return;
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
    add_stored(items);
    const skipped = reply?.skipped > 0 ? `，${reply.skipped} 个文件未能导入（不是可用的图片或超出数量上限）` : '';
    if (!reply?.success && reply?.error) show_toast({ kind: 'warning', text: `${reply.error}${skipped}` });
    else if (items.length) {
      const what = reply.source === 'image' ? '剪贴板图片' : `${items.length} 张图片`;
      show_toast({ kind: skipped ? 'warning' : 'success', text: `已从剪贴板导入${what}${skipped}` });
    }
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
  $('#stage-failed-pick').addEventListener('click', open_picker);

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
    if (['0', '1', '=', '+', '-', '_'].includes(key)) {
      // The viewer's zoom, not the page's: Ctrl+0 fits, Ctrl+1 shows the
      // picture's own pixels, Ctrl+= / Ctrl+- step.
      if (!selected_item() || $('#viewer').hidden) return;
      event.preventDefault();
      if (key === '0') set_zoom(null);
      else if (key === '1') set_zoom(1);
      else zoom_by(key === '-' || key === '_' ? 1 / ZOOM_STEP : ZOOM_STEP);
      return;
    }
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
  $('#view-fit').addEventListener('click', () => set_zoom(null));
  $('#view-actual').addEventListener('click', () => set_zoom(1));
  $('#zoom-in').addEventListener('click', () => zoom_by(ZOOM_STEP));
  $('#zoom-out').addEventListener('click', () => zoom_by(1 / ZOOM_STEP));
  $('#rotate-left').addEventListener('click', () => rotate_item(store.get('selected_item'), 270));
  $('#rotate-right').addEventListener('click', () => rotate_item(store.get('selected_item'), 90));
  // A new picture (or a rotated copy, with its sides swapped) keeps the zoom
  // level but takes its own size.
  for (const id of ['#viewer-image', '#viewer-result']) {
    $(id).addEventListener('load', () => {
      set_zoom(zoom);
      render_stage();
    });
  }
  wire_compare();
  // Fit follows the viewer's size (window, panels, the tray), not just the window.
  new ResizeObserver(() => {
    if (zoom === null) apply_size();
    render_zoom();
  }).observe($('#viewer'));
  store.watch(['items', 'selected_item', 'rotating'], render_stage);
  render_stage();
}
