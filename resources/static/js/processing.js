// Running the tools. Each tool's options come from the parameters the server
// takes for it, with the size the result will have; a run goes to
// "/api/process" and is followed live:
// - one cloud image: the request runs until the task ends, while
//   "/api/process_status" is polled for its stage, percentage and queue place;
// - the local tool, and every batch: queued on the server, followed through
//   "/api/batch_status", each item cancellable on its own.
// The tray keeps what was queued across a reload of the page (sessionStorage
// for this tab, refreshed from the server's batch state).
import { api } from './api.js';
import { $, el } from './dom.js';
import { explain_failure } from './errors.js';
import { register_tool, rerun_item, resume_run } from './options.js';
import * as store from './state.js';
import { add_items, set_item_canceller, set_item_retrier, update_item } from './tray.js';
import { show_toast, toast_error } from './toast.js';
import { random_id, sleep } from './util.js';

const POLL_MS = 1000;
const FINAL = new Set(['done', 'failed', 'canceled']);

// ---- the tools' options ----------------------------------------------------------
// kind: choice (a row of buttons), toggle, text, fixed (shown, not chosen).

const RUN_MODE = {
  key: 'instance_type', label: '云端机器', kind: 'choice', initial: 'default',
  choices: [['default', '标准'], ['plus', '快速模式（Plus）']],
  hint: '快速模式使用 RunningHub 的 Plus 机器，速度更快，消耗的 RH 币更多。',
};

const TOOL_OPTIONS = {
  ultra_upscale: [
    { key: 'output_long_side', label: '输出长边', kind: 'choice', initial: 4096, choices: [[4096, '4K'], [6144, '6K'], [8192, '8K']] },
    RUN_MODE,
  ],
  hd_backup: [
    { key: 'tile_count', label: '清晰度档位', kind: 'choice', initial: 2, choices: [[2, '4K'], [3, '6K'], [4, '8K']],
      hint: '文字较多、较小时选择更高档位。' },
    RUN_MODE,
  ],
  portrait_hd: [
    { key: 'output_size', label: '输出尺寸', kind: 'fixed', initial: 2048, text: '2K（2048 像素）' },
    RUN_MODE,
  ],
  old_photo_restore: [
    { key: 'clarity_scale', label: '清晰度', kind: 'choice', initial: 1.6, choices: [[1, '标准 1.0'], [1.6, '清晰 1.6'], [3, '高清 3.0']] },
    { key: 'enhance_restore', label: '军装加强', kind: 'toggle', initial: false, hint: '加强军装等服饰细节的修复。' },
    { key: 'extra_prompt', label: '补充描述（可不填）', kind: 'text', initial: '', max: 500, placeholder: '例如：黑白照片，人物为一位老人' },
    RUN_MODE,
  ],
  cartoon_upscale: [
    { key: 'scale', label: '放大倍数', kind: 'choice', initial: 4, choices: [[2, '2×'], [4, '4×'], [8, '8×'], [16, '16×']],
      hint: '在本机处理，不消耗 RH 币；8× 以上先由模型放大 4×，再按比例放大。' },
  ],
};

// The result's size for the selected image under these options, when it can
// be known before the run; null otherwise.
function result_size(tool, values, item) {
  const w = Number(item?.width);
  const h = Number(item?.height);
  if (!(w > 0 && h > 0)) return null;
  if (tool === 'cartoon_upscale') {
    const s = Number(values.scale) || 4;
    return s > 4 ? [Math.floor((w * 4) / 4) * s, Math.floor((h * 4) / 4) * s] : [w * s, h * s];
  }
  if (tool === 'ultra_upscale') {
    const f = Number(values.output_long_side) / Math.max(w, h);
    return [Math.round(w * f), Math.round(h * f)];
  }
  return null;
}

function size_text(tool, values, item) {
  const size = result_size(tool, values, item);
  if (size) return `${item.width} × ${item.height} → ${size[0]} × ${size[1]}`;
  if (tool === 'hd_backup') return `长边约 ${{ 2: '4K', 3: '6K', 4: '8K' }[values.tile_count] || '4K'}，由云端按档位决定`;
  if (tool === 'portrait_hd') return '长边约 2048 像素';
  if (tool === 'old_photo_restore') return '尺寸由云端按清晰度决定';
  return '';
}

function choice_row(option, values, changed) {
  const buttons = option.choices.map(([value, text]) => {
    const button = el('button', { type: 'button', role: 'radio', 'aria-checked': value === values[option.key] ? 'true' : 'false', text });
    button.addEventListener('click', () => {
      values[option.key] = value;
      for (const other of buttons) other.setAttribute('aria-checked', other === button ? 'true' : 'false');
      changed();
    });
    return button;
  });
  const label_id = `opt-${option.key}`;
  const row = el('div', { class: 'segmented', role: 'radiogroup', 'aria-labelledby': label_id, dataset: { option: option.key } }, buttons);
  row.addEventListener('keydown', (event) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    if (!step) return;
    event.preventDefault();
    const index = buttons.findIndex((b) => b.getAttribute('aria-checked') === 'true');
    const next = buttons[(index + step + buttons.length) % buttons.length];
    next.focus();
    next.click();
  });
  return [el('span', { class: 'field-label', id: label_id, text: option.label }), row];
}

function option_field(option, values, changed) {
  let body;
  if (option.kind === 'choice') {
    body = choice_row(option, values, changed);
  } else if (option.kind === 'toggle') {
    const box = el('input', { type: 'checkbox', name: option.key });
    box.checked = Boolean(values[option.key]);
    box.addEventListener('change', () => { values[option.key] = box.checked; changed(); });
    body = [el('label', { class: 'check' }, box, el('span', { text: option.label }))];
  } else if (option.kind === 'text') {
    const area = el('textarea', { class: 'input textarea', name: option.key, rows: '3', maxlength: String(option.max), placeholder: option.placeholder || '' });
    area.value = values[option.key];
    area.addEventListener('input', () => { values[option.key] = area.value; });
    body = [el('label', { class: 'field' }, el('span', { class: 'field-label', text: option.label }), area)];
  } else {
    body = [el('span', { class: 'field-label', text: option.label }), el('span', { class: 'option-fixed', text: option.text })];
  }
  return el('div', { class: 'option-field' }, body, option.hint ? el('p', { class: 'muted small-text', text: option.hint }) : null);
}

function render_options(tool) {
  return (container) => {
    const options = TOOL_OPTIONS[tool] || [];
    const values = Object.fromEntries(options.map((option) => [option.key, option.initial]));
    const size = el('p', { class: 'result-size', id: 'result-size' });
    const update_size = () => {
      const item = store.get('items').find((entry) => entry.id === store.get('selected_item'));
      const text = size_text(tool, values, item);
      size.textContent = text ? `结果尺寸：${text}` : '';
    };
    container.append(...options.map((option) => option_field(option, values, update_size)), size);
    update_size();
    const stop = store.watch(['selected_item', 'items'], () => {
      if (!size.isConnected) stop();
      else update_size();
    });
    return () => ({ ...values });
  };
}

// ---- following the work -------------------------------------------------------------

// The tray entry of a stored name in a batch (the given one, else any).
function item_of(filename, batch_id = null) {
  return store.get('items').find((item) => item.filename === filename && item.batch_id
    && (!batch_id || item.batch_id === batch_id)) || null;
}

// One batch item record from the server, onto its tray entry. An item being
// cancelled is still at work; its card says so and offers no second cancel.
function apply_record(item, record) {
  const status = record.status === 'canceling' ? 'processing' : record.status || 'queued';
  const patch = {
    status,
    canceling: record.status === 'canceling',
    // A queued item has not begun: it has no share done to show.
    progress: status === 'processing' && Number.isFinite(record.progress) ? record.progress : -1,
    message: record.status === 'failed' ? record.error || record.message || '处理失败' : record.message || '',
  };
  if (record.diag_id) patch.diag_id = String(record.diag_id);
  if (record.result_url) {
    patch.result_url = record.result_url;
    patch.result_filename = record.result_path || record.result_url.split('/').pop();
  }
  update_item(item.id, patch);
}

function summary_text(summary) {
  const parts = [`完成 ${summary.done}`];
  if (summary.failed) parts.push(`失败 ${summary.failed}`);
  if (summary.canceled) parts.push(`已取消 ${summary.canceled}`);
  if (summary.total_rh_coins) parts.push(`消耗 ${summary.total_rh_coins} RH 币`);
  parts.push(`用时 ${summary.elapsed_seconds} 秒`);
  return parts.join(' · ');
}

function show_summary(summary) {
  const line = $('#batch-summary');
  line.textContent = `本批 ${summary.total} 张：${summary_text(summary)}`;
  line.hidden = false;
}

// Entries of a batch the server no longer knows (it was restarted) are
// pending again, ready for another run, instead of waiting forever.
function release_unknown(batch_id, known) {
  for (const item of store.get('items')) {
    if (item.batch_id === batch_id && !FINAL.has(item.status) && !known.has(item.filename)) {
      update_item(item.id, { status: 'pending', canceling: false, progress: -1, message: '', batch_id: null });
    }
  }
}

// Follows one batch until every item has ended and answers its summary
// (null when the server no longer has the batch); progress shows the item at
// work and the count done.
async function follow_batch(batch_id, progress) {
  for (;;) {
    let reply;
    try {
      reply = await api.get(`/api/batch_status?batch_id=${encodeURIComponent(batch_id)}`);
    } catch (err) {
      if (err.is_login_required) throw err;
      await sleep(POLL_MS);
      continue;
    }
    const results = reply.results || {};
    for (const [filename, record] of Object.entries(results)) {
      const item = item_of(filename, batch_id);
      if (item) apply_record(item, record);
    }
    const summary = reply.summary || {};
    if (!summary.total) {
      release_unknown(batch_id, new Set());
      return null;
    }
    const ended = (summary.done || 0) + (summary.failed || 0) + (summary.canceled || 0);
    const [working_name, working] = Object.entries(results)
      .find(([, record]) => record.status === 'processing' || record.status === 'canceling') || [];
    if (progress) {
      const total = summary.total || 0;
      // The place of the picture at work in its batch, as the cards show
      // it: a card called off ahead of its turn moves no counter.
      const members = store.get('items').filter((item) => item.batch_id === batch_id);
      const place = working ? members.findIndex((item) => item.filename === working_name) + 1 : 0;
      const called_off = summary.canceled ? `（已取消 ${summary.canceled}）` : '';
      const head = `${place ? `第 ${place} / ${total} 张` : `共 ${total} 张`}${called_off}`;
      progress.update({
        percent: working && Number.isFinite(working.progress) ? working.progress : -1,
        message: working ? `${head}：${working.message || '处理中…'}` : `${head}：${ended >= total ? '已全部结束' : '排队等待中…'}`,
      });
    }
    if (ended >= summary.total) return summary;
    await sleep(POLL_MS);
  }
}

export async function cancel_batch_item(item) {
  try {
    const reply = await api.post(`/api/batch_cancel/${encodeURIComponent(item.filename)}`);
    if (reply.status === 'canceled') update_item(item.id, { status: 'canceled', canceling: false, message: '已取消', progress: -1 });
    else if (reply.pending) update_item(item.id, { canceling: true, message: '正在取消...' });
  } catch (err) {
    toast_error(err);
  }
}

// The run's cancel button: every entry of the batches that has not ended yet.
function cancel_open_items(batch_ids) {
  for (const item of store.get('items')) {
    if (batch_ids.has(item.batch_id) && !FINAL.has(item.status) && !item.canceling) cancel_batch_item(item);
  }
}

// The end of a followed batch: a toast, and for a batch (not the one image
// of a single local run, whose card tells how it ended) the summary line
// under the run buttons.
function announce_end(summary, single_item = null) {
  if (!summary) {
    show_toast({ kind: 'warning', text: '本地服务已不再记录这批任务，请重新开始处理' });
    return;
  }
  if (single_item) {
    const now = store.get('items').find((item) => item.id === single_item.id);
    if (summary.done) show_toast({ kind: 'success', text: '处理完成' });
    else if (summary.canceled) show_toast({ kind: 'info', text: '已取消处理' });
    else if (now?.message) show_toast({ kind: 'error', text: explain_failure(now, { tool: now.run?.tool }).summary });
  } else {
    show_summary(summary);
    show_toast({ kind: summary.failed ? 'warning' : 'success', text: `批量处理结束：${summary_text(summary)}` });
  }
  if (summary.done) refresh_history();
}

async function run_batch({ tool, mode, items, options, progress, signal }) {
  const batch_id = random_id();
  const file_meta = Object.fromEntries(items.map((item) => [item.filename, { original_name: item.name, size: item.size || 0 }]));
  $('#batch-summary').hidden = true;
  const reply = await api.post('/api/process', { ...options, tool, filenames: items.map((item) => item.filename), batch_id, file_meta });
  const id = reply.batch_id || batch_id;
  for (const item of items) {
    update_item(item.id, {
      status: 'queued', canceling: false, progress: -1, message: '等待处理', batch_id: id, diag_id: '', run: { tool, options },
    });
  }
  const on_abort = () => cancel_open_items(new Set([id]));
  signal.addEventListener('abort', on_abort, { once: true });
  try {
    announce_end(await follow_batch(id, progress), mode === 'batch' ? null : items[0]);
  } finally {
    signal.removeEventListener('abort', on_abort);
  }
}

async function run_single_cloud({ tool, items: [item], options, progress, signal }) {
  update_item(item.id, { status: 'processing', progress: -1, message: '正在提交…', batch_id: null, diag_id: '', run: { tool, options } });
  let running = true;
  const watch = async () => {
    while (running) {
      await sleep(POLL_MS);
      if (!running) return;
      try {
        const state = await api.get('/api/process_status');
        if (!running || !state.stage || state.stage === 'idle' || FINAL.has(state.stage)) continue;
        const percent = Number.isFinite(state.percent) ? state.percent : -1;
        progress.update({ percent, message: state.message || '处理中…' });
        update_item(item.id, { progress: percent, message: state.message || '' });
      } catch {
        // A missed poll changes nothing; the next one catches up.
      }
    }
  };
  const on_abort = () => api.post('/api/process_cancel').catch((err) => { if (err.status !== 404) toast_error(err); });
  signal.addEventListener('abort', on_abort, { once: true });
  watch();
  try {
    // Not tied to the abort signal: the request ends when the task does,
    // and a cancel is asked of the server instead.
    const reply = await api.post('/api/process', { ...options, tool, filename: item.filename });
    const name = reply.result_url.split('/').pop();
    update_item(item.id, { status: 'done', progress: 100, message: '处理完成', result_url: reply.result_url, result_filename: name });
    const extra = [];
    if (reply.consume_coins !== null && reply.consume_coins !== undefined) extra.push(`消耗 ${reply.consume_coins} RH 币`);
    if (Number.isFinite(reply.total_elapsed_seconds)) extra.push(`用时 ${reply.total_elapsed_seconds} 秒`);
    show_toast({ kind: 'success', text: ['处理完成', ...extra].join(' · ') });
    refresh_history();
  } catch (err) {
    if (err.status === 499) {
      update_item(item.id, { status: 'canceled', progress: -1, message: '已取消' });
      show_toast({ kind: 'info', text: '已取消处理' });
      const aborted = new Error('已取消');
      aborted.name = 'AbortError';
      throw aborted;
    }
    update_item(item.id, { status: 'failed', progress: -1, message: err.message, diag_id: err.diag_id || '' });
    // The card shows the failure with its details and a retry.
    err.in_card = true;
    err.item_id = item.id;
    err.tool = tool;
    throw err;
  } finally {
    running = false;
    signal.removeEventListener('abort', on_abort);
  }
}

// The local tool always goes through the queue, one item when single: the
// queue is where a running local upscale can be stopped.
function run_tool(tool) {
  return (job) => {
    if (job.mode === 'batch' || tool === 'cartoon_upscale') return run_batch(job);
    return run_single_cloud(job);
  };
}

// ---- history ------------------------------------------------------------------------------

// A name the store gave a file (an upload, a rotated copy), which means
// nothing to the user.
const STORED_NAME = /^(?:[a-z]+_)?[0-9a-f]{32}\.[a-z0-9]+$/;

// What the page knows of each result it saw made, by stored result name:
// {name, tool, options}. The history's rows carry the tool and the scale
// only, and a single run's row the stored name of its source; this keeps the
// name the user knows (also through a rotation) and the options chosen.
const RESULT_NOTES_LIMIT = 500;

function notes_key(account) {
  return `lumidrel.result-notes.${account}`;
}

function read_notes(account) {
  try {
    const notes = JSON.parse(localStorage.getItem(notes_key(account)) || '{}');
    return notes && typeof notes === 'object' && !Array.isArray(notes) ? notes : {};
  } catch {
    return {};
  }
}

function remember_results() {
  const account = store.get('account');
  if (!account) return;
  const notes = read_notes(account);
  let changed = false;
  for (const item of store.get('items')) {
    for (const result of item.results || []) {
      if (!result.filename || notes[result.filename]) continue;
      notes[result.filename] = { name: item.name, tool: result.tool, options: result.options };
      changed = true;
    }
  }
  if (!changed) return;
  const names = Object.keys(notes);
  for (const old of names.slice(0, Math.max(0, names.length - RESULT_NOTES_LIMIT))) delete notes[old];
  try {
    localStorage.setItem(notes_key(account), JSON.stringify(notes));
  } catch {
    // Storage full or off: the history shows what the server recorded.
  }
}

// The options a result was made with, in the words of the options panel:
// "6K · 快速模式（Plus）", "清晰 1.6 · 军装加强", "4×".
export function settings_text(tool, options) {
  if (!options) return '';
  const parts = [];
  for (const option of TOOL_OPTIONS[tool] || []) {
    const value = options[option.key];
    if (option.kind === 'choice') {
      // The standard machine goes without saying.
      if (option === RUN_MODE && value !== 'plus') continue;
      const choice = option.choices.find(([key]) => key === value);
      if (choice) parts.push(choice[1]);
    } else if (option.kind === 'toggle' && value) {
      parts.push(option.label);
    }
  }
  return parts.join(' · ');
}

// The database writes its times as UTC ("2024-05-01 08:30:00"); the
// history shows them in the user's own time.
function local_time(text) {
  const when = new Date(`${String(text || '').replace(' ', 'T')}Z`);
  if (Number.isNaN(when.getTime())) return String(text || '');
  const two = (n) => String(n).padStart(2, '0');
  return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())} ${two(when.getHours())}:${two(when.getMinutes())}`;
}

// Puts a history result on the stage: the tray entry that already shows it,
// else a new one. A source that is still in the store is shown beside it
// for comparison.
function reopen(row, title, note) {
  const url = `/uploads/${encodeURIComponent(row.result_name)}`;
  const present = store.get('items').find((item) => item.result_url === url);
  if (present) {
    store.set({ selected_item: present.id });
    return;
  }
  const stored = STORED_NAME.test(row.original_name || '');
  const original = stored ? `/uploads/${encodeURIComponent(row.original_name)}` : null;
  // The source may still be in the tray under the name the user knows.
  const source = stored ? store.get('items').find((item) => item.filename === row.original_name) : null;
  add_items([{ name: source?.name || title, url: original, filename: stored ? row.original_name : null }])
    .forEach((item) => update_item(item.id, {
      status: 'done', result_url: url, result_filename: row.result_name, message: '历史结果',
      run: { tool: row.tool, options: note?.tool === row.tool ? note.options : null },
    }));
}

export async function refresh_history() {
  const list = $('#history-list');
  remember_results();
  if (!store.get('account')) {
    list.replaceChildren();
    $('#history-empty').hidden = false;
    return;
  }
  let rows = [];
  try {
    const reply = await api.get('/api/process_history?limit=50');
    rows = Array.isArray(reply.history) ? reply.history : [];
  } catch (err) {
    if (!err.is_missing_route) toast_error(err);
  }
  const tools = store.get('tools');
  const notes = read_notes(store.get('account'));
  list.replaceChildren(...rows.filter((row) => row.result_name).map((row) => {
    const note = notes[row.result_name] || null;
    const tool_name = tools[row.tool]?.name || row.tool || '处理结果';
    const scale = Number(row.scale);
    const settings = settings_text(row.tool, note?.tool === row.tool ? note.options : null)
      || (scale >= 2 ? `放大 ${scale}×` : '');
    const tool = [tool_name, settings].filter(Boolean).join(' · ');
    // A batch records the page's name of the picture; a single run its
    // stored name, which the page's own note replaces.
    const source = note?.name || (row.original_name && !STORED_NAME.test(row.original_name) ? row.original_name : '');
    const title = source || tool_name;
    const when = local_time(row.created_at);
    const node = el('li', {
      class: 'tray-item history-item', tabindex: '0', role: 'option', 'aria-selected': 'false',
      'aria-label': [title, tool, when].filter(Boolean).join('，'), dataset: { result: row.result_name },
    },
    el('div', { class: 'tray-thumb' }, el('img', { src: `/uploads/${encodeURIComponent(row.result_name)}`, alt: '', loading: 'lazy', decoding: 'async' })),
    el('div', { class: 'tray-info' },
      el('span', { class: 'tray-name', text: title }),
      el('span', { class: 'history-line history-tool', text: source ? tool : settings, title: tool }),
      el('span', { class: 'history-line', text: when })));
    node.addEventListener('click', () => reopen(row, title, note));
    node.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        reopen(row, title, note);
      }
    });
    return node;
  }));
  $('#history-empty').hidden = list.children.length > 0;
}

// ---- keeping the tray across a reload ------------------------------------------------------

const KEPT_FIELDS = ['name', 'size', 'url', 'filename', 'width', 'height', 'status', 'canceling', 'progress', 'message', 'result_url',
  'result_filename', 'results', 'run', 'diag_id', 'batch_id'];

function tray_key(account) {
  return `lumidrel.tray.${account}`;
}

function save_tray() {
  const account = store.get('account');
  if (!account) return;
  const kept = store.get('items')
    .filter((item) => item.filename || item.result_url)
    .map((item) => Object.fromEntries(KEPT_FIELDS.map((field) => [field, item[field] ?? null])));
  try {
    sessionStorage.setItem(tray_key(account), JSON.stringify(kept));
  } catch {
    // Storage full or off: the tray simply does not survive a reload.
  }
}

// After sign-in: the tray as this tab left it, with every queued item's state
// taken from the server, and the batches still at work followed again as
// this page's run.
async function restore_tray(account) {
  let saved = [];
  try {
    saved = JSON.parse(sessionStorage.getItem(tray_key(account)) || '[]');
  } catch {
    saved = [];
  }
  if (!Array.isArray(saved) || !saved.length || store.get('items').length) return;
  const created = add_items(saved.map((entry) => ({ name: entry.name, size: entry.size, url: entry.url, filename: entry.filename })));
  created.forEach((item, index) => {
    const entry = saved[index];
    update_item(item.id, { ...Object.fromEntries(KEPT_FIELDS.map((field) => [field, entry[field] ?? item[field]])), id: item.id });
  });
  // A single cloud task cut off by the reload ended server-side; its card
  // says what is known instead of spinning forever.
  for (const item of store.get('items')) {
    if (!item.batch_id && !FINAL.has(item.status) && item.status !== 'pending') {
      update_item(item.id, { status: 'pending', canceling: false, progress: -1, message: '' });
    }
  }
  const waiting = new Set(store.get('items').filter((item) => item.batch_id && !FINAL.has(item.status)).map((item) => item.batch_id));
  if (!waiting.size) return;
  let reply;
  try {
    reply = await api.get('/api/batch_status');
  } catch {
    return;
  }
  const results = reply.results || {};
  // Batches at work, in the order the server took them.
  const started = new Map();
  for (const [filename, record] of Object.entries(results)) {
    if (!waiting.has(record.batch_id)) continue;
    const item = item_of(filename, record.batch_id);
    if (!item) continue;
    apply_record(item, record);
    if (!FINAL.has(record.status)) {
      const at = Number(record.created_at) || 0;
      started.set(record.batch_id, Math.min(started.get(record.batch_id) ?? at, at));
    }
  }
  for (const batch_id of waiting) {
    release_unknown(batch_id, new Set(Object.entries(results).filter(([, r]) => r.batch_id === batch_id).map(([name]) => name)));
  }
  const order = [...started.keys()].sort((a, b) => started.get(a) - started.get(b));
  if (!order.length) return;
  $('#batch-summary').hidden = true;
  const follow_all = async ({ progress, signal }) => {
    const on_abort = () => cancel_open_items(new Set(order));
    signal.addEventListener('abort', on_abort, { once: true });
    try {
      for (const batch_id of order) announce_end(await follow_batch(batch_id, progress));
    } finally {
      signal.removeEventListener('abort', on_abort);
    }
  };
  if (!resume_run(follow_all)) {
    for (const batch_id of order) follow_batch(batch_id, null).catch(() => {});
  }
}

export function init_processing() {
  set_item_canceller(cancel_batch_item);
  set_item_retrier(rerun_item);
  for (const [tool, options] of Object.entries(TOOL_OPTIONS)) {
    register_tool(tool, { render: render_options(tool), run: run_tool(tool), options });
  }
  let timer = 0;
  store.watch('items', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      save_tray();
      remember_results();
    }, 300);
  });
  // A reload can come before the pause above has run out.
  window.addEventListener('pagehide', () => {
    clearTimeout(timer);
    save_tray();
    remember_results();
  });
  store.watch('account', (account) => {
    if (account) restore_tray(account);
    refresh_history();
  });
  $('#tab-history').addEventListener('click', refresh_history);
  // The history answers the arrow keys like the queue; the one in focus is
  // the one Enter reopens.
  const history = $('#history-list');
  history.addEventListener('keydown', (event) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    const rows = [...history.children];
    const index = rows.indexOf(event.target);
    if (!step || index < 0) return;
    event.preventDefault();
    const next = rows[index + step];
    next?.focus();
    next?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });
  history.addEventListener('focusin', (event) => {
    for (const row of history.children) row.setAttribute('aria-selected', row === event.target ? 'true' : 'false');
  });
}
