// The workspace's part of the tray: the gallery of results (thumbnails from
// the local result store) and the local history of generations, each row of
// which can fill the form again or be deleted. A row shows the results of
// its generation that have left the gallery (past its cap), and a server job
// whose results never arrived can be fetched again from its row.
import { el } from './dom.js';
import { make_icon } from './icons.js';
import { toast_error } from './toast.js';
import * as ws from './img2img-state.js';
import { fill_from_history } from './img2img-form.js';
import { clear_history, delete_history, load_history } from './img2img-history.js';
import { model_by_id } from './img2img-config.js';
import { archived_results_of, check_result, restore_result, results_of, thumb_url } from './img2img-results.js';
import { recover_job } from './img2img-run.js';
import { show_toast } from './toast.js';

const STATUS_TEXT = {
  queued: '排队中',
  processing: '生成中',
  completed: '已完成',
  failed: '失败',
  canceled: '已取消',
  uncertain: '待确认',
};
const STATUS_CLASS = { queued: 'queued', processing: 'processing', completed: 'done', failed: 'failed', canceled: 'failed', uncertain: 'queued' };

function local_time(text) {
  // The database writes UTC as "YYYY-MM-DD HH:MM:SS".
  const value = typeof text === 'string' ? new Date(`${text.replace(' ', 'T')}Z`) : null;
  if (!value || Number.isNaN(value.getTime())) return '';
  const pad = (n) => String(n).padStart(2, '0');
  return `${value.getMonth() + 1}月${value.getDate()}日 ${pad(value.getHours())}:${pad(value.getMinutes())}`;
}

function tabs_of(result_tab, history_tab, result_panel, history_panel) {
  const tabs = [result_tab, history_tab];
  const choose = (tab) => {
    for (const each of tabs) {
      const on = each === tab;
      each.setAttribute('aria-selected', on ? 'true' : 'false');
      each.tabIndex = on ? 0 : -1;
    }
    result_panel.hidden = tab !== result_tab;
    history_panel.hidden = tab !== history_tab;
    if (tab === history_tab && ws.get('history').status !== 'loading') load_history();
  };
  for (const tab of tabs) tab.addEventListener('click', () => choose(tab));
  tabs[0].parentElement.addEventListener('keydown', (event) => {
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (!step) return;
    const next = tabs[(tabs.indexOf(document.activeElement) + step + tabs.length) % tabs.length];
    next.focus();
    choose(next);
  });
  return choose;
}

function result_view(entry, position, selected) {
  const image = el('img', { src: thumb_url(entry.filename), alt: '', loading: 'lazy', decoding: 'async' });
  // Forgotten only if the file is gone (deleted elsewhere, or the store was
  // emptied); any other failure to load keeps it.
  image.addEventListener('error', () => check_result(entry.filename));
  const node = el('li', {
    class: 'result-thumb', role: 'option', tabindex: selected ? '0' : '-1', 'aria-selected': selected ? 'true' : 'false',
    'aria-label': `结果 ${position + 1}：${entry.prompt || '无提示词'}`, title: entry.prompt || '', dataset: { filename: entry.filename },
  }, image);
  node.addEventListener('click', () => ws.set({ selected_result: entry.filename, view: 'result' }));
  return node;
}

function history_view(job) {
  const status = String(job.status || '');
  const reopen = el('button', { type: 'button', class: 'ghost-button small', text: '重新填入', 'aria-label': `重新填入：${job.prompt || job.request_id}` });
  reopen.addEventListener('click', () => {
    fill_from_history(job);
    const results = results_of(job.request_id);
    ws.set(results.length ? { selected_result: results[0].filename, view: 'result' } : { view: 'main' });
  });
  const remove = el('button', { type: 'button', class: 'tray-remove history-remove', 'aria-label': `删除记录：${job.prompt || job.request_id}`, title: '删除记录' }, make_icon('close'));
  remove.addEventListener('click', async () => {
    remove.disabled = true;
    try {
      await delete_history(job.request_id);
    } catch (err) {
      remove.disabled = false;
      toast_error(err);
    }
  });
  // Results of this generation that left the gallery: a click brings one back.
  const archived = archived_results_of(job.request_id).map((entry) => {
    const open = el('button', { type: 'button', class: 'history-result', 'aria-label': `打开结果 ${entry.filename}`, dataset: { filename: entry.filename } },
      el('img', { src: thumb_url(entry.filename), alt: '', loading: 'lazy', decoding: 'async' }));
    open.addEventListener('click', () => {
      restore_result(entry);
      ws.set({ selected_result: entry.filename, view: 'result' });
    });
    return open;
  });
  // A server job whose results are not in the gallery can be fetched again.
  let recover = null;
  if (job.job_id && status !== 'completed' && status !== 'canceled' && !results_of(job.request_id).length) {
    recover = el('button', { type: 'button', class: 'ghost-button small', text: '取回结果', 'aria-label': `取回结果：${job.prompt || job.request_id}` });
    recover.addEventListener('click', async () => {
      recover.disabled = true;
      try {
        const stored = await recover_job(job);
        show_toast({ kind: 'success', text: `已取回 ${stored.length} 张图片` });
      } catch (err) {
        toast_error(err);
      } finally {
        recover.disabled = false;
      }
    });
  }
  const seconds = Number(job.elapsed_ms) > 0 ? `用时 ${Math.round(Number(job.elapsed_ms) / 1000)} 秒` : '';
  const model = job.model ? model_by_id(String(job.model))?.name || job.model : '';
  const details = [model, job.resolution, job.ratio, `${Math.max(1, Number(job.count) || 1)} 张`].filter(Boolean).join(' · ');
  const when = [local_time(job.created_at), seconds].filter(Boolean).join(' · ');
  // A failure says why in place of when; the time stays in the hover text.
  const failure = status === 'failed' && job.error_message ? String(job.error_message) : '';
  return el('li', { class: 'history-row', dataset: { request: job.request_id, status } },
    el('div', { class: 'history-main' },
      el('span', { class: 'history-prompt', text: job.prompt || '（无提示词）', title: job.prompt || '' }),
      el('span', { class: 'history-meta', text: details, title: details }),
      el('span', { class: 'history-meta', title: failure ? `${when}：${failure}` : when },
        el('span', { class: `pill status-${STATUS_CLASS[status] || 'queued'}`, text: STATUS_TEXT[status] || status || '未知' }),
        failure ? el('span', { class: 'history-error', text: failure }) : when),
      archived.length ? el('div', { class: 'history-results' }, ...archived) : null),
    el('div', { class: 'history-actions' }, ...(recover ? [recover] : []), reopen),
    remove);
}

export function mount_tray(root) {
  const result_tab = el('button', { type: 'button', role: 'tab', class: 'tab', id: 'img2img-tab-results', 'aria-controls': 'img2img-results', 'aria-selected': 'true' },
    '结果 ', el('span', { class: 'tab-count', id: 'img2img-result-count', text: '0' }));
  const history_tab = el('button', { type: 'button', role: 'tab', class: 'tab', id: 'img2img-tab-history', 'aria-controls': 'img2img-history', 'aria-selected': 'false', tabindex: '-1', text: '生成记录' });
  const clear = el('button', { type: 'button', class: 'ghost-button small', id: 'img2img-history-clear', text: '清空记录' });
  const confirm = el('span', { class: 'tray-confirm', hidden: true },
    el('span', { text: '清空全部生成记录？' }),
    el('button', { type: 'button', class: 'danger-button small', id: 'img2img-history-clear-yes', text: '清空' }),
    el('button', { type: 'button', class: 'ghost-button small', text: '取消' }));
  const [confirm_yes, confirm_no] = confirm.querySelectorAll('button');
  clear.addEventListener('click', () => { clear.hidden = true; confirm.hidden = false; confirm_yes.focus(); });
  confirm_no.addEventListener('click', () => { confirm.hidden = true; clear.hidden = false; clear.focus(); });
  confirm_yes.addEventListener('click', async () => {
    confirm_yes.disabled = true;
    try {
      await clear_history();
    } catch (err) {
      toast_error(err);
    } finally {
      confirm_yes.disabled = false;
      confirm.hidden = true;
      clear.hidden = false;
    }
  });

  const result_list = el('ul', { class: 'tray-list result-list', id: 'img2img-result-list', role: 'listbox', 'aria-label': '生成结果' });
  const result_empty = el('div', { class: 'tray-empty', text: '生成的图片会显示在这里' });
  const result_panel = el('div', { class: 'tray-panel', id: 'img2img-results', role: 'tabpanel', 'aria-labelledby': 'img2img-tab-results' }, result_list, result_empty);
  const history_list = el('ul', { class: 'tray-list history-list', id: 'img2img-history-list', 'aria-label': '生成记录' });
  const history_empty = el('div', { class: 'tray-empty' });
  const history_panel = el('div', { class: 'tray-panel', id: 'img2img-history', role: 'tabpanel', 'aria-labelledby': 'img2img-tab-history', hidden: true }, history_list, history_empty);
  const actions = el('div', { class: 'tray-actions' }, clear, confirm);
  root.replaceChildren(
    el('div', { class: 'tray-head' }, el('div', { class: 'tabs', role: 'tablist', 'aria-label': '结果与生成记录' }, result_tab, history_tab), actions),
    el('div', { class: 'tray-body' }, result_panel, history_panel));
  tabs_of(result_tab, history_tab, result_panel, history_panel);
  const show_actions = () => { actions.hidden = history_panel.hidden; };
  new MutationObserver(show_actions).observe(history_panel, { attributes: true, attributeFilter: ['hidden'] });
  show_actions();

  // Keyboard in the gallery: arrows walk it, Delete removes nothing (a
  // result is deleted from the stage, where it is seen whole).
  result_list.addEventListener('keydown', (event) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (!step) return;
    event.preventDefault();
    const results = ws.get('results');
    const index = results.findIndex((entry) => entry.filename === ws.get('selected_result'));
    const next = results[index + step];
    if (!next) return;
    ws.set({ selected_result: next.filename, view: 'result' });
    result_list.querySelector(`[data-filename="${CSS.escape(next.filename)}"]`)?.focus();
  });

  const render_results = () => {
    const results = ws.get('results');
    const selected = ws.get('selected_result');
    const had_focus = result_list.contains(document.activeElement);
    // Thumbnails already shown stay as they are (no reload, no flicker).
    const present = new Map(Array.from(result_list.children, (node) => [node.dataset.filename, node]));
    const nodes = results.map((entry, i) => {
      const on = entry.filename === selected;
      const node = present.get(entry.filename) || result_view(entry, i, on);
      node.setAttribute('aria-selected', on ? 'true' : 'false');
      node.tabIndex = on ? 0 : -1;
      node.setAttribute('aria-label', `结果 ${i + 1}：${entry.prompt || '无提示词'}`);
      return node;
    });
    result_list.replaceChildren(...nodes);
    if (had_focus) result_list.querySelector('[aria-selected="true"]')?.focus();
    result_empty.hidden = results.length > 0;
    $count().textContent = String(results.length);
  };
  const $count = () => result_tab.querySelector('.tab-count');

  const render_history = () => {
    const history = ws.get('history');
    history_list.replaceChildren(...history.jobs.map(history_view));
    history_empty.hidden = history.jobs.length > 0;
    history_empty.textContent = history.status === 'error' ? history.error?.message || '生成记录读取失败'
      : history.status === 'loading' && !history.jobs.length ? '正在读取生成记录…' : '暂无生成记录';
    clear.disabled = !history.jobs.length;
  };

  ws.watch(['results', 'selected_result'], render_results);
  ws.watch(['history', 'archive_version'], render_history);
  render_results();
  render_history();
}
