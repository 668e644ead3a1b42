// Small helpers for building the page from script. Text always goes in
// through textContent, never through HTML parsing, so server text cannot
// become markup.

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === null || value === undefined || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const child of [children].flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

export function $(selector, root = document) {
  return root.querySelector(selector);
}

export function $$(selector, root = document) {
  return Array.from(root.querySelectorAll(selector));
}

// Copies text to the clipboard; resolves false when the page may not.
export async function copy_text(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = el('textarea', { class: 'offscreen', readonly: true });
    area.value = text;
    document.body.append(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch { ok = false; }
    area.remove();
    return ok;
  }
}

export function format_bytes(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

// The one view of a failure on the page: its message and, when the server
// gave one, the diagnostic id with a button that copies it, so the id can be
// passed on to support. err is an Error (an ApiError carries diag_id) or
// {message, diag_id}; after_message are nodes shown at the end of the
// message's line (a toast's repeat count). The view lays out no box of its
// own: the form message, card or dialog line it goes in places its parts.
export function error_view(err, ...after_message) {
  const message = err?.message ?? (err === undefined || err === null ? '' : String(err));
  const diag_id = err?.diag_id ? String(err.diag_id) : '';
  const view = el('span', { class: 'error-view' }, el('span', { class: 'error-text', text: message }, after_message));
  if (diag_id) {
    const copy = el('button', { type: 'button', class: 'link-button small diag-copy', text: '复制诊断编号' });
    copy.addEventListener('click', async () => {
      copy.textContent = (await copy_text(diag_id)) ? '已复制' : '复制失败';
    });
    view.append(el('span', { class: 'diag', text: `诊断编号 ${diag_id}` }), copy);
  }
  return view;
}
