// The tray under the stage: the queue of images brought in (with thumbnail,
// status, progress and a remove button) and the history tab.
import { $, $$, el, format_bytes } from './dom.js';
import { explain_failure } from './errors.js';
import { make_icon } from './icons.js';
import * as store from './state.js';
import { show_toast } from './toast.js';

const STATUS_TEXT = {
  pending: '待处理',
  uploading: '上传中',
  queued: '排队中',
  processing: '处理中',
  done: '已完成',
  failed: '失败',
  canceled: '已取消',
};
const ACTIVE = new Set(['uploading', 'queued', 'processing']);

let next_id = 1;
// Cancels one queued or running batch item, and runs a failed item's tool
// again (set by the processing module).
let cancel_item = null;
let retry_item = null;
export function set_item_canceller(fn) {
  cancel_item = fn;
}
export function set_item_retrier(fn) {
  retry_item = fn;
}

// entries: [{name, size, url, file?, filename?}]; returns the new items.
// `filename` is the stored name once the server has the image; `result_*`
// describe a processed result of it.
export function add_items(entries) {
  const created = entries.map((entry) => ({
    id: `item-${next_id++}`,
    name: entry.name,
    size: entry.size ?? null,
    url: entry.url,
    file: entry.file ?? null,
    filename: entry.filename ?? null,
    width: null,
    height: null,
    status: 'pending',
    canceling: false,  // a cancel of the running batch item is on its way
    progress: -1,
    message: '',
    result_filename: null,
    result_url: null,
    // Every finished result of this picture, oldest first: {url, filename,
    // tool, options}; result_url is the one shown.
    results: [],
    // The tool and options of the run at work or last run, for its result
    // and for a retry.
    run: null,
    diag_id: '',
    batch_id: null,
  }));
  if (!created.length) return created;
  store.set({ items: [...store.get('items'), ...created], selected_item: created[0].id });
  return created;
}

// A finished result never leaves its card: a later run that is cancelled
// or fails leaves the earlier results in place, and a new result is added
// beside them. patch.replaces names a result that patch.result_url stands
// in for (a rotated copy).
function merged(item, patch) {
  const next = { ...item, ...patch };
  const results = item.results || [];
  if (!next.result_url && item.result_url) {
    next.result_url = item.result_url;
    next.result_filename = item.result_filename;
  }
  if (patch.replaces) {
    next.results = results.map((entry) => (entry.url === patch.replaces
      ? { ...entry, url: patch.result_url, filename: patch.result_filename } : entry));
  } else if (patch.result_url && !results.some((entry) => entry.url === patch.result_url)) {
    next.results = [...results, {
      url: patch.result_url, filename: patch.result_filename || patch.result_url.split('/').pop(),
      tool: next.run?.tool ?? null, options: next.run?.options ?? null,
    }];
  }
  delete next.replaces;
  if (next.status === 'canceled' && next.result_url) {
    next.status = 'done';
    next.message = '已取消这次处理，之前的结果仍在';
    next.progress = -1;
  }
  return next;
}

export function update_item(id, patch) {
  store.set({ items: store.get('items').map((item) => (item.id === id ? merged(item, patch) : item)) });
}

export function remove_item(id) {
  const items = store.get('items');
  const index = items.findIndex((item) => item.id === id);
  if (index < 0 || ACTIVE.has(items[index].status)) return;
  const gone = items[index];
  if (gone.url?.startsWith('blob:')) URL.revokeObjectURL(gone.url);
  const rest = items.filter((item) => item.id !== id);
  let selected = store.get('selected_item');
  if (selected === id) selected = (rest[index] || rest[index - 1] || null)?.id ?? null;
  store.set({ items: rest, selected_item: selected });
}

// Empties the queue of everything that is not on its way or running, with an
// undo that puts the entries back where they were.
export function clear_queue() {
  const before = store.get('items');
  const removed = before.filter((item) => !ACTIVE.has(item.status));
  if (!removed.length) return;
  const kept = before.filter((item) => ACTIVE.has(item.status));
  const selected = store.get('selected_item');
  store.set({ items: kept, selected_item: kept.some((item) => item.id === selected) ? selected : kept[0]?.id ?? null });
  show_toast({
    kind: 'info',
    text: `已清空队列（${removed.length} 张）`,
    timeout: 8000,
    action: {
      label: '撤销',
      run: () => {
        // Entries keep their old places; anything added since follows them.
        const now = store.get('items');
        const back = new Set(removed.map((item) => item.id));
        const present = new Set(now.map((item) => item.id));
        const order = before.filter((item) => back.has(item.id) || present.has(item.id))
          .map((item) => (back.has(item.id) ? item : now.find((entry) => entry.id === item.id)));
        const added = now.filter((item) => !before.some((old) => old.id === item.id));
        store.set({ items: [...order, ...added], selected_item: store.get('selected_item') ?? selected });
      },
    },
  });
}

function item_view(item, selected) {
  const status = item.canceling ? '正在取消' : STATUS_TEXT[item.status] || item.status;
  // Only work that has begun has a share done: a queued card shows none.
  const percent = item.status === 'processing' && Number.isFinite(item.progress) && item.progress >= 0
    ? ` ${item.progress.toFixed(0)}%` : '';
  const remove = el('button', { type: 'button', class: 'tray-remove', 'aria-label': `移除 ${item.name}`, title: '移除' }, make_icon('close'));
  remove.disabled = ACTIVE.has(item.status);
  remove.addEventListener('click', (event) => {
    event.stopPropagation();
    remove_item(item.id);
  });
  // A queued or running batch item can be called off from its card.
  const stop = item.batch_id && (item.status === 'queued' || item.status === 'processing') && !item.canceling && cancel_item
    ? el('button', { type: 'button', class: 'tray-cancel', 'aria-label': `取消 ${item.name}`, title: '取消这一张', text: '取消' })
    : null;
  stop?.addEventListener('click', (event) => {
    event.stopPropagation();
    stop.disabled = true;
    cancel_item(item);
  });
  // A failed run says why in its card, and can be run again from there.
  const failure = item.status === 'failed' && item.message ? explain_failure(item, { tool: item.run?.tool }) : null;
  const retry = failure && item.run && item.filename && retry_item
    ? el('button', { type: 'button', class: 'tray-retry link-button small', 'aria-label': `重试 ${item.name}`, text: '重试' })
    : null;
  retry?.addEventListener('click', (event) => {
    event.stopPropagation();
    retry_item(item);
  });
  const bar = ACTIVE.has(item.status)
    ? el('div', { class: `tray-bar${percent ? '' : ' indeterminate'}` }, el('div', { class: 'tray-bar-fill' }))
    : null;
  if (bar && percent) bar.firstChild.style.width = `${Math.min(100, item.progress)}%`;
  const node = el('li', {
    class: 'tray-item', tabindex: '0', role: 'option', 'aria-selected': selected ? 'true' : 'false',
    dataset: { id: item.id, status: item.status }, title: failure ? failure.summary : item.message || item.name,
  },
  el('div', { class: 'tray-thumb' }, item.result_url || item.url
    ? el('img', { src: item.result_url || item.url, alt: '', loading: 'lazy', decoding: 'async' })
    : make_icon(item.status === 'failed' ? 'alert' : 'image')),
  el('div', { class: 'tray-info' },
    el('span', { class: 'tray-name', text: item.name }),
    el('span', { class: 'tray-meta' },
      el('span', { class: `pill status-${item.status}`, text: status + (ACTIVE.has(item.status) ? percent : '') }),
      item.results?.length > 1 ? el('span', { class: 'tray-results', text: `${item.results.length} 个结果` }) : null,
      item.size && !(item.results?.length > 1) ? el('span', { text: format_bytes(item.size) }) : null),
    failure ? el('span', { class: 'tray-error-line' }, el('span', { class: 'tray-error', text: failure.summary }), retry) : null,
    bar),
  stop || remove);
  node.addEventListener('click', () => store.set({ selected_item: item.id }));
  return node;
}

// Cards drawn last time, by item id: a card whose item looks the same is kept
// as it is. The status polls of a batch change the items every moment; a card
// drawn anew under the pointer would swallow a click on its cancel button.
const drawn = new Map();  // id -> {look, node}

function card_of(item, selected) {
  const look = JSON.stringify([item.name, item.size, item.url, item.filename, item.result_url, item.status, item.canceling,
    item.progress, item.message, item.batch_id, item.results?.length, Boolean(item.run), selected]);
  const kept = drawn.get(item.id);
  if (kept && kept.look === look) return kept.node;
  const node = item_view(item, selected);
  drawn.set(item.id, { look, node });
  return node;
}

function render_queue() {
  const items = store.get('items');
  const selected = store.get('selected_item');
  const list = $('#queue-list');
  const had_focus = list.contains(document.activeElement) ? document.activeElement.dataset.id : null;
  const cards = items.map((item) => card_of(item, item.id === selected));
  for (const id of drawn.keys()) {
    if (!items.some((item) => item.id === id)) drawn.delete(id);
  }
  const same = cards.length === list.children.length && cards.every((node, index) => list.children[index] === node);
  if (!same) list.replaceChildren(...cards);
  if (had_focus && !list.contains(document.activeElement)) list.querySelector(`[data-id="${had_focus}"]`)?.focus();
  $('#queue-empty').hidden = items.length > 0;
  $('#queue-count').textContent = String(items.length);
  $('#queue-clear').disabled = !items.some((item) => !ACTIVE.has(item.status));
}

function render_history(account) {
  $('#history-empty').textContent = account ? '暂无处理记录' : '登录后可查看处理记录';
}

// The workbench's own tabs: the views that take the tray over (the image
// workspace, RH AI生图) bring tab lists of their own.
function own_tabs() {
  return $$('.tab', $('#tab-queue').closest('.tabs'));
}

function select_tab(tab) {
  for (const button of own_tabs()) {
    const on = button === tab;
    button.setAttribute('aria-selected', on ? 'true' : 'false');
    button.tabIndex = on ? 0 : -1;
    $(`#${button.getAttribute('aria-controls')}`).hidden = !on;
  }
  // Clearing belongs to the queue; the history keeps its records.
  $('#queue-clear').hidden = tab.id !== 'tab-queue';
}

export function init_tray() {
  const tabs = own_tabs();
  for (const tab of tabs) tab.addEventListener('click', () => select_tab(tab));
  $('#tab-queue').closest('.tabs').addEventListener('keydown', (event) => {
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (!step) return;
    const next = tabs[(tabs.indexOf(document.activeElement) + step + tabs.length) % tabs.length];
    next.focus();
    select_tab(next);
  });
  $('#queue-clear').addEventListener('click', clear_queue);
  // Over the tray, the plain wheel scrolls the row of cards sideways.
  $('#queue-list').addEventListener('wheel', (event) => {
    const list = event.currentTarget;
    if (event.ctrlKey || Math.abs(event.deltaX) > Math.abs(event.deltaY) || list.scrollWidth <= list.clientWidth) return;
    event.preventDefault();
    list.scrollLeft += event.deltaY;
  }, { passive: false });
  // Delete removes the selected entry while focus is in the queue.
  $('#queue-list').addEventListener('keydown', (event) => {
    const id = event.target.closest?.('.tray-item')?.dataset.id;
    if (!id) return;
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (step) {
      // Arrow keys walk the queue and show each image as they reach it.
      event.preventDefault();
      const items = store.get('items');
      const next = items[items.findIndex((item) => item.id === id) + step];
      if (next) {
        store.set({ selected_item: next.id });
        const node = $(`#queue-list .tray-item[data-id="${next.id}"]`);
        node?.focus();
        node?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      }
    } else if (event.key === 'Delete') {
      event.preventDefault();
      remove_item(id);
      $('#queue-list .tray-item[aria-selected="true"]')?.focus();
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      store.set({ selected_item: id });
    }
  });
  store.watch(['items', 'selected_item'], render_queue);
  store.watch('account', render_history);
  render_queue();
  render_history(store.get('account'));
}
