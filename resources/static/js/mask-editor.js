// A mask painter over a picture, for any feature that asks a generator to
// repaint part of an image: brush and eraser, brush size, clear, invert and
// undo. The mask it hands out is a PNG exactly as large as the picture in
// which opaque white keeps the picture and alpha 0 marks the area to repaint
// (the convention of the generation service and of the main-image
// preparation).
//
// What the user paints is kept as a list of operations in picture pixels,
// not as pixel snapshots: undo replays the list, so a large picture costs no
// copy per step, and the full-size PNG is drawn only when it is asked for.
// The overlay on screen is a working copy at most WORK_EDGE pixels long.
//
//   const editor = create_mask_editor(root, { on_change });
//   await editor.set_image(url);      // a new picture starts with no mask
//   await editor.set_image(url, ops); // ... or with the operations of ops()
//   editor.ops()                      // what was painted, as plain data
//   editor.to_png()                   // Promise<Blob | null> (null: nothing painted)
import { el } from './dom.js';

const WORK_EDGE = 2048;
const MIN_BRUSH = 4;
const MAX_BRUSH = 160;
const DEFAULT_BRUSH = 36;
// Zoom over the fitted view: never smaller than fitted, since the whole
// picture is already in view there.
const MAX_ZOOM = 16;
const ZOOM_STEP = 1.25;
// The overlay's colour; the canvas itself is shown half transparent.
const PAINT = 'rgb(76, 125, 255)';

let next_editor = 1;

function load_image(image, url) {
  return new Promise((resolve, reject) => {
    const done = () => { cleanup(); resolve(); };
    const fail = () => { cleanup(); reject(new Error('图片无法显示')); };
    const cleanup = () => {
      image.removeEventListener('load', done);
      image.removeEventListener('error', fail);
    };
    image.addEventListener('load', done);
    image.addEventListener('error', fail);
    image.src = url;
    if (image.complete && image.naturalWidth) done();
  });
}

// Draws one operation on ctx, whose canvas maps picture pixels by scale.
function apply(ctx, op, scale, width, height) {
  ctx.save();
  if (op.kind === 'clear') {
    ctx.clearRect(0, 0, width, height);
  } else if (op.kind === 'invert') {
    // xor with an opaque fill turns every alpha a into 1 - a.
    ctx.globalCompositeOperation = 'xor';
    ctx.fillStyle = PAINT;
    ctx.fillRect(0, 0, width, height);
  } else {
    stroke(ctx, op, scale, 0);
  }
  ctx.restore();
}

// Draws the points of a stroke from index `from` on (joined to the point
// before it), so a stroke in progress is painted piece by piece.
function stroke(ctx, op, scale, from) {
  ctx.globalCompositeOperation = op.erase ? 'destination-out' : 'source-over';
  ctx.strokeStyle = PAINT;
  ctx.fillStyle = PAINT;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.lineWidth = op.size * scale;
  const points = op.points;
  if (points.length === 1) {
    ctx.beginPath();
    ctx.arc(points[0][0] * scale, points[0][1] * scale, (op.size * scale) / 2, 0, Math.PI * 2);
    ctx.fill();
    return;
  }
  ctx.beginPath();
  const start = Math.max(0, from - 1);
  ctx.moveTo(points[start][0] * scale, points[start][1] * scale);
  for (let i = start + 1; i < points.length; i += 1) ctx.lineTo(points[i][0] * scale, points[i][1] * scale);
  ctx.stroke();
}

export function create_mask_editor(root, { on_change = () => {}, label = '遮罩' } = {}) {
  const id = next_editor++;
  let ops = [];
  let undone = [];      // operations taken back, for redo; a new one drops them
  let drawing = null;   // the stroke being painted
  let tool = 'brush';
  let brush = DEFAULT_BRUSH;
  let enabled = true;
  let width = 0;
  let height = 0;
  let work_scale = 1;
  let painted = false;
  let zoom = 1;         // over the fitted size
  let pan = null;       // {x, y, left, top} while the view is dragged
  let space_held = false;

  // ---- toolbar --------------------------------------------------------------
  const tool_button = (value, text, hint) => {
    const button = el('button', {
      type: 'button', role: 'radio', class: 'mask-tool', 'aria-checked': value === tool ? 'true' : 'false',
      dataset: { tool: value }, title: hint, text,
    });
    button.addEventListener('click', () => set_tool(value));
    return button;
  };
  const brush_button = tool_button('brush', '画笔', '画笔：涂抹要重绘的区域（B）');
  const eraser_button = tool_button('eraser', '橡皮', '橡皮：擦去涂抹（E）');
  const tools = el('div', { class: 'segmented mask-tools', role: 'radiogroup', 'aria-label': `${label}工具` }, brush_button, eraser_button);
  const size_id = `mask-size-${id}`;
  const size = el('input', {
    type: 'range', id: size_id, class: 'mask-size', min: String(MIN_BRUSH), max: String(MAX_BRUSH), step: '1', value: String(brush),
  });
  const size_value = el('span', { class: 'mask-size-value', 'aria-hidden': 'true', text: String(brush) });
  size.addEventListener('input', () => set_size(Number(size.value)));
  const undo_button = el('button', { type: 'button', class: 'ghost-button small', text: '撤销', title: '撤销（Ctrl+Z）' });
  const redo_button = el('button', { type: 'button', class: 'ghost-button small', text: '重做', title: '重做（Ctrl+Y 或 Ctrl+Shift+Z）' });
  const invert_button = el('button', { type: 'button', class: 'ghost-button small', text: '反选' });
  const clear_button = el('button', { type: 'button', class: 'ghost-button small', text: '清除' });
  const fit_button = el('button', {
    type: 'button', class: 'ghost-button small', text: '适应', title: '整张图片放进画面（滚轮缩放，按住空格或中键拖动平移）',
  });
  const zoom_label = el('span', { class: 'mask-zoom', 'aria-live': 'polite' });
  fit_button.disabled = true;
  fit_button.addEventListener('click', () => set_zoom(1));
  undo_button.addEventListener('click', () => undo());
  redo_button.addEventListener('click', () => redo());
  invert_button.addEventListener('click', () => push({ kind: 'invert' }));
  clear_button.addEventListener('click', () => push({ kind: 'clear' }));
  const toolbar = el('div', { class: 'mask-toolbar', role: 'toolbar', 'aria-label': `${label}编辑` },
    tools,
    el('label', { class: 'mask-size-field', for: size_id }, el('span', { text: '笔刷' }), size, size_value),
    undo_button, redo_button, invert_button, clear_button, fit_button, zoom_label);

  // ---- surface ----------------------------------------------------------------
  const image = el('img', { class: 'mask-image', alt: '', draggable: 'false' });
  const canvas = el('canvas', { class: 'mask-canvas', 'aria-label': `${label}画布：按住鼠标涂抹要重绘的区域` });
  const cursor = el('div', { class: 'mask-cursor', 'aria-hidden': 'true', hidden: true });
  const surface = el('div', { class: 'mask-surface' }, image, canvas, cursor);
  const area = el('div', { class: 'mask-area', tabindex: '0', 'aria-label': `${label}编辑区` }, surface);
  root.replaceChildren(toolbar, area);
  // Read back after every stroke (is anything painted?): keep it in memory.
  const ctx = canvas.getContext('2d', { willReadFrequently: true });

  function shown_scale() {
    return width ? canvas.getBoundingClientRect().width / width : 1;
  }

  // Fitted, the picture fills the area as far as it goes, letterboxed;
  // small pictures are enlarged too, since painting a tiny picture is
  // fiddly. Zoomed, it is that size times the zoom, and the area scrolls
  // (without native scrollbars: the wheel zooms, a drag pans).
  function layout() {
    if (!width || !height) return;
    const box_w = area.clientWidth;
    const box_h = area.clientHeight;
    if (!box_w || !box_h) return;
    const scale = Math.min(box_w / width, box_h / height) * zoom;
    const w = Math.max(1, Math.floor(width * scale));
    const h = Math.max(1, Math.floor(height * scale));
    surface.style.width = `${w}px`;
    surface.style.height = `${h}px`;
    area.classList.toggle('zoomed', zoom > 1);
    zoom_label.textContent = `${Math.round((w / width) * 100)}%`;
    fit_button.disabled = zoom === 1;
  }

  // Sets the zoom keeping the picture point under (x, y) on screen (the
  // area's centre by default) where it is.
  function set_zoom(value, point = null) {
    const next = Math.min(MAX_ZOOM, Math.max(1, value));
    if (!width || next === zoom) return;
    const frame = area.getBoundingClientRect();
    const at = point || { x: frame.left + area.clientWidth / 2, y: frame.top + area.clientHeight / 2 };
    const old_box = surface.getBoundingClientRect();
    const fx = old_box.width ? (at.x - old_box.left) / old_box.width : 0.5;
    const fy = old_box.height ? (at.y - old_box.top) / old_box.height : 0.5;
    zoom = next;
    layout();
    if (zoom === 1) {
      area.scrollLeft = 0;
      area.scrollTop = 0;
      return;
    }
    const new_box = surface.getBoundingClientRect();
    area.scrollLeft += new_box.left + fx * new_box.width - at.x;
    area.scrollTop += new_box.top + fy * new_box.height - at.y;
  }

  area.addEventListener('wheel', (event) => {
    event.preventDefault();
    if (!event.deltaY || !width || drawing) return;
    set_zoom(zoom * (event.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP), { x: event.clientX, y: event.clientY });
  }, { passive: false });

  // Panning: the middle button, or the left one with Space held.
  area.addEventListener('pointerdown', (event) => {
    if (zoom === 1 || !(event.button === 1 || (event.button === 0 && space_held))) return;
    event.preventDefault();
    area.setPointerCapture(event.pointerId);
    pan = { x: event.clientX, y: event.clientY, left: area.scrollLeft, top: area.scrollTop };
    area.classList.add('panning');
  });
  area.addEventListener('pointermove', (event) => {
    if (!pan) return;
    area.scrollLeft = pan.left - (event.clientX - pan.x);
    area.scrollTop = pan.top - (event.clientY - pan.y);
  });
  const end_pan = () => {
    pan = null;
    area.classList.remove('panning');
  };
  // No autoscroll on the middle button: it pans.
  area.addEventListener('mousedown', (event) => { if (event.button === 1) event.preventDefault(); });
  area.addEventListener('pointerup', end_pan);
  area.addEventListener('pointercancel', end_pan);
  area.addEventListener('keyup', (event) => { if (event.key === ' ') space_held = false; });
  area.addEventListener('blur', () => { space_held = false; });
  new ResizeObserver(layout).observe(area);

  function redraw() {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    for (const op of ops) apply(ctx, op, work_scale, canvas.width, canvas.height);
  }

  // Whether any pixel of the working copy is painted.
  function measure() {
    if (!canvas.width || !canvas.height) return false;
    const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    return false;
  }

  function changed() {
    painted = measure();
    render_controls();
    on_change({ painted, ops: saved_ops() });
  }

  // The finished operations as plain data (points to a tenth of a pixel),
  // for keeping a mask across a reload.
  function saved_ops() {
    return ops.filter((op) => op !== drawing).map((op) => (op.kind === 'stroke'
      ? { ...op, points: op.points.map(([x, y]) => [Math.round(x * 10) / 10, Math.round(y * 10) / 10]) } : { ...op }));
  }

  // Operations read back from storage: anything malformed is left out.
  function checked_ops(list) {
    if (!Array.isArray(list)) return [];
    return list.filter((op) => op && (op.kind === 'clear' || op.kind === 'invert'
      || (op.kind === 'stroke' && Number.isFinite(op.size) && Array.isArray(op.points) && op.points.length
        && op.points.every((point) => Array.isArray(point) && Number.isFinite(point[0]) && Number.isFinite(point[1])))))
      .map((op) => (op.kind === 'stroke' ? { kind: 'stroke', erase: Boolean(op.erase), size: op.size, points: op.points } : { kind: op.kind }));
  }

  function render_controls() {
    const usable = enabled && Boolean(width);
    const focused = document.activeElement;
    for (const control of [brush_button, eraser_button, size, invert_button]) control.disabled = !usable;
    undo_button.disabled = !usable || !ops.length;
    redo_button.disabled = !usable || !undone.length;
    clear_button.disabled = !usable || !painted;
    area.classList.toggle('disabled', !usable);
    // A button that just disabled itself ("清除" once nothing is left)
    // would drop the focus to the page, and Ctrl+Z with it: the painting
    // area takes it over.
    if (focused?.disabled && toolbar.contains(focused) && usable) area.focus({ preventScroll: true });
  }

  function push(op) {
    if (!enabled || !width) return;
    ops.push(op);
    undone = [];
    if (op.kind !== 'stroke') apply(ctx, op, work_scale, canvas.width, canvas.height);
    changed();
  }

  function undo() {
    if (!enabled || !ops.length || drawing) return;
    undone.push(ops.pop());
    redraw();
    changed();
  }

  function redo() {
    if (!enabled || !undone.length || drawing) return;
    ops.push(undone.pop());
    redraw();
    changed();
  }

  function set_tool(value) {
    tool = value === 'eraser' ? 'eraser' : 'brush';
    for (const button of [brush_button, eraser_button]) button.setAttribute('aria-checked', button.dataset.tool === tool ? 'true' : 'false');
  }

  function set_size(value) {
    brush = Math.min(MAX_BRUSH, Math.max(MIN_BRUSH, Math.round(value) || DEFAULT_BRUSH));
    size.value = String(brush);
    size_value.textContent = String(brush);
    cursor.style.width = `${brush}px`;
    cursor.style.height = `${brush}px`;
  }

  // ---- painting -------------------------------------------------------------
  function picture_point(event) {
    const box = canvas.getBoundingClientRect();
    const scale = box.width / width;
    return [(event.clientX - box.left) / scale, (event.clientY - box.top) / scale];
  }

  function move_cursor(event) {
    const box = surface.getBoundingClientRect();
    cursor.style.left = `${event.clientX - box.left}px`;
    cursor.style.top = `${event.clientY - box.top}px`;
  }

  canvas.addEventListener('pointerdown', (event) => {
    if (!enabled || !width || event.button !== 0 || space_held) return;
    event.preventDefault();
    canvas.setPointerCapture(event.pointerId);
    // The brush size is what the user sees on screen, kept in picture pixels.
    drawing = { kind: 'stroke', erase: tool === 'eraser', size: brush / shown_scale(), points: [picture_point(event)] };
    ops.push(drawing);
    undone = [];
    stroke(ctx, drawing, work_scale, 0);
  });
  canvas.addEventListener('pointermove', (event) => {
    move_cursor(event);
    if (!drawing) return;
    const events = event.getCoalescedEvents ? event.getCoalescedEvents() : [event];
    const from = drawing.points.length;
    for (const each of events.length ? events : [event]) drawing.points.push(picture_point(each));
    stroke(ctx, drawing, work_scale, from);
  });
  const finish = () => {
    if (!drawing) return;
    drawing = null;
    changed();
  };
  canvas.addEventListener('pointerup', finish);
  canvas.addEventListener('pointercancel', finish);
  canvas.addEventListener('pointerenter', (event) => {
    cursor.hidden = !enabled || !width;
    move_cursor(event);
  });
  canvas.addEventListener('pointerleave', () => { cursor.hidden = true; });

  // The keys work wherever the focus is in the editor: on the painting area
  // and on its toolbar (right after pressing "清除", Ctrl+Z takes it back).
  root.addEventListener('keydown', (event) => {
    const key = event.key.toLowerCase();
    if ((event.ctrlKey || event.metaKey) && (key === 'y' || (key === 'z' && event.shiftKey))) {
      event.preventDefault();
      redo();
    } else if ((event.ctrlKey || event.metaKey) && key === 'z') {
      event.preventDefault();
      undo();
    } else if (!event.ctrlKey && !event.metaKey && !event.altKey && event.target !== size) {
      if (key === 'b') set_tool('brush');
      else if (key === 'e') set_tool('eraser');
      else if (key === '[') set_size(brush - 4);
      else if (key === ']') set_size(brush + 4);
      else if (key === ' ' && event.target === area) {
        event.preventDefault();
        space_held = true;
      } else if (key === '0') set_zoom(1);
    }
  });

  set_size(brush);
  render_controls();

  return {
    get painted() { return painted; },
    get size() { return { width, height }; },
    // Shows url (a stored or local picture) with an empty mask, or with
    // the operations given (from ops()); resolves once it is shown, rejects
    // when it cannot be decoded.
    async set_image(url, initial_ops = []) {
      ops = [];
      undone = [];
      drawing = null;
      width = 0;
      height = 0;
      render_controls();
      await load_image(image, url);
      width = image.naturalWidth;
      height = image.naturalHeight;
      work_scale = Math.min(1, WORK_EDGE / Math.max(width, height));
      // A new picture opens fitted.
      zoom = 1;
      area.scrollLeft = 0;
      area.scrollTop = 0;
      canvas.width = Math.max(1, Math.round(width * work_scale));
      canvas.height = Math.max(1, Math.round(height * work_scale));
      ops = checked_ops(initial_ops);
      layout();
      redraw();
      changed();
    },
    clear_image() {
      ops = [];
      undone = [];
      width = 0;
      height = 0;
      image.removeAttribute('src');
      canvas.width = 0;
      canvas.height = 0;
      changed();
    },
    set_enabled(value) {
      enabled = Boolean(value);
      if (!enabled) cursor.hidden = true;
      render_controls();
    },
    set_tool,
    set_size,
    clear: () => push({ kind: 'clear' }),
    invert: () => push({ kind: 'invert' }),
    undo,
    layout,
    ops: saved_ops,
    // The mask at the picture's own size: opaque white keeps, alpha 0 repaints.
    async to_png() {
      if (!width || !painted) return null;
      const paint = el('canvas', { width: String(width), height: String(height) });
      const paint_ctx = paint.getContext('2d');
      for (const op of ops) apply(paint_ctx, op, 1, width, height);
      const out = el('canvas', { width: String(width), height: String(height) });
      const out_ctx = out.getContext('2d');
      out_ctx.fillStyle = '#ffffff';
      out_ctx.fillRect(0, 0, width, height);
      out_ctx.globalCompositeOperation = 'destination-out';
      out_ctx.drawImage(paint, 0, 0);
      return new Promise((resolve, reject) => {
        out.toBlob((blob) => (blob ? resolve(blob) : reject(new Error('遮罩生成失败'))), 'image/png');
      });
    },
  };
}
