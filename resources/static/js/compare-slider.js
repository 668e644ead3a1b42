// A before / after viewer: the "after" picture fitted to the viewer (never
// enlarged), the "before" laid into the same frame, and a slider that the
// pointer or the keys move to uncover one or the other. Shared by every view
// that compares a result with the picture it was made from.
//
//   const compare = create_compare({ before_alt, after_alt });
//   parent.append(compare.viewer);
//   compare.show(after_url, before_url);  // before_url null: the result alone
//   compare.clear();
import { el } from './dom.js';

const COMPACT_WIDTH = 160;

export function create_compare({ before_alt = '主图', after_alt = '生成结果' } = {}) {
  const before = el('img', { class: 'compare-before', alt: before_alt });
  const after = el('img', { class: 'compare-after', alt: after_alt });
  const handle = el('div', {
    class: 'compare-slider', role: 'slider', tabindex: '0', 'aria-label': '处理前后对比位置',
    'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '50',
  }, el('span', { class: 'compare-grip', 'aria-hidden': 'true' }));
  const tag_before = el('span', { class: 'compare-label before', text: '处理前' });
  const tag_after = el('span', { class: 'compare-label after', text: '处理后' });
  const frame = el('div', { class: 'compare-frame' }, before, after, handle, tag_before, tag_after);
  const viewer = el('div', { class: 'compare-viewer' }, frame);

  let split = 50;
  let comparing = false;
  const set_split = (value) => {
    split = Math.min(100, Math.max(0, value));
    after.style.clipPath = comparing ? `inset(0 0 0 ${split}%)` : '';
    handle.style.left = `${split}%`;
    handle.setAttribute('aria-valuenow', String(Math.round(split)));
    handle.setAttribute('aria-valuetext', split >= 100 ? '处理前' : split <= 0 ? '处理后' : `处理前 ${Math.round(split)}%`);
  };
  const set_comparing = (on) => {
    comparing = on;
    for (const node of [before, handle, tag_before, tag_after]) node.hidden = !on;
    set_split(split);
  };

  // The result sets the frame: fitted to the viewer, never enlarged. The
  // main image is laid into the same frame, letterboxed when its
  // proportions differ.
  const layout = () => {
    if (!after.naturalWidth || !viewer.clientWidth || !viewer.clientHeight) return;
    const scale = Math.min(1, viewer.clientWidth / after.naturalWidth, viewer.clientHeight / after.naturalHeight);
    const width = Math.max(1, Math.round(after.naturalWidth * scale));
    frame.style.width = `${width}px`;
    frame.style.height = `${Math.max(1, Math.round(after.naturalHeight * scale))}px`;
    // The two labels would cover a picture shown this small.
    frame.classList.toggle('compact', width < COMPACT_WIDTH);
  };
  after.addEventListener('load', layout);
  new ResizeObserver(layout).observe(viewer);
  // A main image that is gone (its file deleted) leaves the result alone.
  before.addEventListener('error', () => set_comparing(false));

  let dragging = false;
  const follow_pointer = (event) => {
    const box = frame.getBoundingClientRect();
    if (box.width) set_split(((event.clientX - box.left) / box.width) * 100);
  };
  frame.addEventListener('pointerdown', (event) => {
    if (!comparing || event.button !== 0) return;
    event.preventDefault();
    dragging = true;
    frame.setPointerCapture(event.pointerId);
    follow_pointer(event);
    handle.focus();
  });
  frame.addEventListener('pointermove', (event) => { if (dragging) follow_pointer(event); });
  const stop = () => { dragging = false; };
  frame.addEventListener('pointerup', stop);
  frame.addEventListener('pointercancel', stop);
  handle.addEventListener('keydown', (event) => {
    const steps = { ArrowLeft: -5, ArrowRight: 5, ArrowDown: -5, ArrowUp: 5, PageDown: -20, PageUp: 20 };
    if (event.key in steps) set_split(split + steps[event.key]);
    else if (event.key === 'Home') set_split(0);
    else if (event.key === 'End') set_split(100);
    else return;
    event.preventDefault();
  });

  return {
    viewer,
    after,
    before,
    show(after_src, before_src = null) {
      if (after.getAttribute('src') !== after_src) {
        frame.style.width = '';
        frame.style.height = '';
        after.src = after_src;
      }
      if (before_src && before.getAttribute('src') !== before_src) before.src = before_src;
      if (!before_src) before.removeAttribute('src');
      set_comparing(Boolean(before_src));
    },
    clear() {
      after.removeAttribute('src');
      before.removeAttribute('src');
    },
  };
}
