// Short notices for background work, shown at the lower right. Every notice
// goes by itself after a few seconds (errors stay a little longer, one with
// a diagnostic id longer still, and none while the pointer rests on it, so
// the id can be copied); failures that need action stay in their card. At
// most MAX_SHOWN are on screen: a new one sends the oldest away. A notice identical to one
// still on screen is not shown twice: the one shown counts up ("×2") and
// starts its time again. A notice may offer one action (for example undo).
import { el, error_view } from './dom.js';
import { make_icon } from './icons.js';

const ICONS = { info: 'info', success: 'check', error: 'alert', warning: 'alert' };
const TIMEOUTS = { info: 4000, success: 3500, warning: 6000, error: 8000 };
const DIAG_TIMEOUT = 12000;
const MAX_SHOWN = 3;

const shown = new Map();  // kind + text + diag id -> {toast, count, restart}

export function show_toast({ kind = 'info', text, diag_id = '', timeout, action = null }) {
  const key = `${kind}\u0000${text}\u0000${diag_id}`;
  const same = action ? null : shown.get(key);
  if (same) {
    same.count += 1;
    same.counter.textContent = `×${same.count}`;
    same.counter.hidden = false;
    same.restart();
    return same.dismiss;
  }

  const root = document.getElementById('toasts');
  const close = el('button', { type: 'button', class: 'toast-close', 'aria-label': '关闭' }, make_icon('close'));
  const counter = el('span', { class: 'toast-count', hidden: true });
  // A notice with a diagnostic id is a failure: the page's one error view.
  const line = diag_id ? error_view({ message: text, diag_id }, counter) : [el('span', { text }), counter];
  const body = el('div', { class: 'toast-body' }, el('div', { class: 'toast-text' }, line));
  const toast = el('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    el('span', { class: 'toast-icon' }, make_icon(ICONS[kind] || 'info')), body);
  if (action) {
    const button = el('button', { type: 'button', class: 'toast-action', text: action.label });
    button.addEventListener('click', () => {
      dismiss();
      action.run();
    });
    toast.append(button);
  }
  toast.append(close);

  let timer = null;
  let gone = false;
  const dismiss = () => {
    if (gone) return;
    gone = true;
    clearTimeout(timer);
    if (shown.get(key)?.toast === toast) shown.delete(key);
    toast.classList.add('leaving');
    setTimeout(() => toast.remove(), 180);
  };
  const ms = timeout ?? (diag_id ? DIAG_TIMEOUT : TIMEOUTS[kind] ?? TIMEOUTS.info);
  const restart = () => {
    clearTimeout(timer);
    if (ms > 0) timer = setTimeout(dismiss, ms);
  };
  close.addEventListener('click', dismiss);
  toast.addEventListener('pointerenter', () => clearTimeout(timer));
  toast.addEventListener('pointerleave', restart);
  toast.dismiss = dismiss;
  const staying = [...root.children].filter((node) => !node.classList.contains('leaving'));
  for (const old of staying.slice(0, Math.max(0, staying.length - MAX_SHOWN + 1))) old.dismiss?.();
  root.append(toast);
  if (!action) shown.set(key, { toast, count: 1, counter, restart, dismiss });
  restart();
  return dismiss;
}

// Shows a failure from api.js (or any Error) as it came.
export function toast_error(err) {
  return show_toast({ kind: 'error', text: err?.message || String(err), diag_id: err?.diag_id || '' });
}
