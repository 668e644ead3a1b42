// Cloud tasks that were still running at RunningHub when the program last
// stopped: the server follows them at its next start and lists what became
// of them. Each one gets a notice that stays until it is read: the result
// (also in the history) once collected, or why it could not be.
import { api } from './api.js';
import { el } from './dom.js';
import * as store from './state.js';

const POLL_MS = 3000;
const notices = new Map();  // task id -> { node, status }
let timer = null;

function label(task) {
  const name = task.original_name || '图片';
  return `${name}（${task.tool_name}）`;
}

function notice_body(task) {
  if (task.status === 'done') {
    const link = el('a', { href: task.result_url, target: '_blank', rel: 'noopener', class: 'recovered-result' },
      el('img', { src: task.result_url, alt: `取回的结果：${task.original_name || ''}`, style: 'display:block;max-width:160px;max-height:120px;margin-top:6px;border-radius:4px' }));
    return [el('span', { text: `程序上次关闭时仍在云端处理的任务已完成，结果已取回并记入历史：${label(task)}` }), link];
  }
  if (task.status === 'failed') {
    return [el('span', { text: `程序上次关闭时仍在云端处理的任务未能取回：${label(task)}。${task.message || ''}` })];
  }
  return [el('span', { text: `正在取回程序上次关闭时仍在云端处理的任务：${label(task)}…` })];
}

async function dismiss(task_id) {
  const entry = notices.get(task_id);
  if (entry) entry.node.remove();
  try {
    await api.post('/api/cloud_recovered/dismiss', { task_id });
  } catch {
    // Shown again at the next start; nothing is lost.
  }
}

function render(task) {
  const entry = notices.get(task.task_id);
  if (entry && (entry.status === task.status || entry.dismissed)) return;
  const kind = task.status === 'failed' ? 'warning' : task.status === 'done' ? 'success' : 'info';
  const body = el('div', { class: 'toast-body' }, el('div', { class: 'toast-text' }, notice_body(task)));
  const node = el('div', { class: `toast toast-${kind} recovered-task`, role: 'status', 'data-task-id': task.task_id, 'data-status': task.status }, body);
  if (task.status !== 'recovering') {
    const ok = el('button', { type: 'button', class: 'toast-action', text: '知道了' });
    ok.addEventListener('click', () => {
      notices.set(task.task_id, { node, status: task.status, dismissed: true });
      dismiss(task.task_id);
    });
    node.append(ok);
  }
  if (entry) entry.node.replaceWith(node);
  else document.getElementById('toasts')?.append(node);
  notices.set(task.task_id, { node, status: task.status });
}

async function poll() {
  timer = null;
  if (!store.get('account')) return;
  try {
    const { tasks = [] } = await api.get('/api/cloud_recovered');
    for (const task of tasks) render(task);
    // The server follows only what the last run left, from its start on:
    // once nothing is being collected, nothing more will come.
    if (!tasks.some((task) => task.status === 'recovering')) return;
  } catch {
    // A session that ended or a server that restarts: asked again later.
  }
  if (store.get('account')) timer = setTimeout(poll, POLL_MS);
}

export function init_recovered_tasks() {
  store.watch('account', (account) => {
    clearTimeout(timer);
    timer = null;
    for (const { node } of notices.values()) node.remove();
    notices.clear();
    if (account) poll();
  });
  if (store.get('account')) poll();
}
