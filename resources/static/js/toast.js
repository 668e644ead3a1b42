// Short notices for background work, shown at the lower right. Errors that
// carry a diagnostic id keep it visible with a copy button and stay until
// closed, so the id can be passed on to support.
import { el, copy_text } from './dom.js';
import { make_icon } from './icons.js';

const ICONS = { info: 'info', success: 'check', error: 'alert', warning: 'alert' };
const TIMEOUTS = { info: 4000, success: 3500, warning: 6000, error: 8000 };

export function show_toast({ kind = 'info', text, diag_id = '', timeout }) {
  const root = document.getElementById('toasts');
  const close = el('button', { type: 'button', class: 'toast-close', 'aria-label': '关闭' }, make_icon('close'));
  const body = el('div', { class: 'toast-body' }, el('div', { class: 'toast-text', text }));
  if (diag_id) {
    const copy = el('button', { type: 'button', class: 'toast-copy', 'aria-label': '复制诊断编号' }, make_icon('copy'), '复制');
    copy.addEventListener('click', async () => {
      copy.lastChild.textContent = (await copy_text(diag_id)) ? '已复制' : '复制失败';
    });
    body.append(el('div', { class: 'toast-diag' }, el('span', { text: `诊断编号 ${diag_id}` }), copy));
  }
  const toast = el('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    el('span', { class: 'toast-icon' }, make_icon(ICONS[kind] || 'info')), body, close);
  const dismiss = () => {
    toast.classList.add('leaving');
    setTimeout(() => toast.remove(), 180);
  };
  close.addEventListener('click', dismiss);
  root.append(toast);
  const ms = timeout ?? (diag_id ? 0 : TIMEOUTS[kind]);
  if (ms > 0) setTimeout(dismiss, ms);
  return dismiss;
}

// Shows a failure from api.js (or any Error) as it came.
export function toast_error(err) {
  return show_toast({ kind: 'error', text: err?.message || String(err), diag_id: err?.diag_id || '' });
}
