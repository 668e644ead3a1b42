// The RunningHub key manager: the signed-in user's keys (masked, as the server
// shows them), each with its live coin balance, and add, rename, replace,
// delete and select. Every change answers with the whole list, which the
// manager draws again; balances follow in a second, slower request because
// each one is a call to RunningHub.
import { api } from './api.js';
import { $, el, error_view } from './dom.js';
import { open_dialog } from './dialog.js';
import * as store from './state.js';
import { show_toast } from './toast.js';
import { latest_wins } from './util.js';

const RUNNINGHUB_HELP = 'RunningHub 是运行云端放大与修复的服务。在 RunningHub 网站的“API 调用”页面复制 API Key，粘贴到这里即可。';

let view = null;  // the open manager: { body, keys, balances, editing, busy, added_id }

// RunningHub answers a key it does not accept (mistyped, revoked, deleted on
// its site) with this message instead of a balance.
const REFUSED_PATTERN = /APIKEY_INVALID|APIKEY_[A-Z_]*(INVALID|EXPIRED|NOT_FOUND|DISABLED)/;
const REFUSED_LABEL = 'RunningHub 不接受此密钥';
const REFUSED_ADDED_TEXT = '已保存，但 RunningHub 不接受这个密钥：请确认复制完整，或到 RunningHub 网站重新复制 API Key 后用“更换密钥”替换。';

// Whether a balance failure says that RunningHub refused the key itself.
export function is_refused_key(text) {
  return REFUSED_PATTERN.test(String(text || ''));
}

function error_text(err) {
  return err?.message || String(err);
}

// Tells the rest of the page (the balance in the header) that the keys changed.
function announce_change() {
  store.set({ rh_keys_version: (store.get('rh_keys_version') || 0) + 1 });
}

function balance_cell(key) {
  const entry = view.balances?.get(key.id);
  if (!view.balances) return el('span', { class: 'key-balance pending', text: '查询余额…' });
  if (!entry) return el('span', { class: 'key-balance muted', text: '余额 —' });
  if (!entry.success && is_refused_key(entry.error)) {
    return el('span', { class: 'key-balance error refused', title: `RunningHub 的回答：${entry.error}`, text: REFUSED_LABEL });
  }
  if (!entry.success) return el('span', { class: 'key-balance error', title: entry.error || '', text: entry.error || '查询失败' });
  return el('span', { class: 'key-balance', text: `余额 ${entry.balance ?? '—'}` });
}

// A small inline form inside a row: one input, save and cancel. Enter saves
// and Esc cancels, so renaming never needs the mouse.
function inline_form({ label, value = '', type = 'text', placeholder = '', submit_text, on_submit }) {
  const input = el('input', { class: 'input', type, value, placeholder, 'aria-label': label, maxlength: type === 'password' ? '512' : '40', autocomplete: 'off' });
  const message = el('p', { class: 'form-message', role: 'alert', dataset: { tone: 'error' } });
  const save = el('button', { type: 'submit', class: 'primary-button small', text: submit_text });
  const cancel = el('button', { type: 'button', class: 'ghost-button small', text: '取消' });
  const form = el('form', { class: 'key-inline', novalidate: true }, input, save, cancel, message);
  cancel.addEventListener('click', () => { view.editing = null; render(); });
  form.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      view.editing = null;
      render();
    }
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    save.disabled = true;
    message.textContent = '';
    try {
      await on_submit(input.value);
    } catch (err) {
      message.replaceChildren(error_view(err));
      save.disabled = false;
      input.focus();
    }
  });
  queueMicrotask(() => { input.focus(); input.select(); });
  return form;
}

function key_row(key) {
  const editing = view.editing && view.editing.id === key.id ? view.editing.what : null;
  const name = el('span', { class: 'key-name', text: key.name || 'RH Key' });
  const head = el('div', { class: 'key-main' }, name,
    key.selected ? el('span', { class: 'pill accent', text: '使用中' }) : null);
  const actions = el('div', { class: 'key-actions' });
  const row = el('li', { class: key.selected ? 'key-row selected' : 'key-row', dataset: { keyId: key.id } },
    head, el('span', { class: 'key-masked', text: key.masked || '' }), balance_cell(key), actions);

  if (!key.selected) {
    actions.append(el('button', { type: 'button', class: 'ghost-button small', text: '设为使用', onclick: () => change(() => api.post(`/api/rh-keys/${encodeURIComponent(key.id)}/select`), `已切换到“${key.name}”`) }));
  }
  actions.append(
    el('button', { type: 'button', class: 'ghost-button small', text: '重命名', onclick: () => { view.editing = { id: key.id, what: 'rename' }; render(); } }),
    el('button', { type: 'button', class: 'ghost-button small', text: '更换密钥', onclick: () => { view.editing = { id: key.id, what: 'replace' }; render(); } }),
    el('button', { type: 'button', class: 'ghost-button small danger', text: '删除', onclick: () => { view.editing = { id: key.id, what: 'delete' }; render(); } }));

  if (editing === 'rename') {
    row.append(inline_form({
      label: `“${key.name}”的新名称`, value: key.name, submit_text: '保存',
      on_submit: (value) => change(() => api.put(`/api/rh-keys/${encodeURIComponent(key.id)}`, { name: value }), '名称已保存', { throw_errors: true }),
    }));
  } else if (editing === 'replace') {
    row.append(inline_form({
      label: `“${key.name}”的新 API Key`, type: 'password', placeholder: '粘贴新的 API Key', submit_text: '更换',
      on_submit: (value) => change(() => api.put(`/api/rh-keys/${encodeURIComponent(key.id)}`, { api_key: value }), '密钥已更换', { throw_errors: true }),
    }));
  } else if (editing === 'delete') {
    const confirm = el('button', { type: 'button', class: 'danger-button small', text: '确认删除' });
    const keep = el('button', { type: 'button', class: 'ghost-button small', text: '保留' });
    confirm.addEventListener('click', () => {
      confirm.disabled = true;
      change(() => api.delete(`/api/rh-keys/${encodeURIComponent(key.id)}`), `已删除“${key.name}”`);
    });
    keep.addEventListener('click', () => { view.editing = null; render(); });
    row.append(el('div', { class: 'key-confirm', role: 'group', 'aria-label': '确认删除' },
      el('span', { text: key.selected ? '删除后将改用列表中的第一个密钥。' : '删除后无法恢复。' }), confirm, keep));
    queueMicrotask(() => keep.focus());
  }
  return row;
}

function add_form() {
  const name = el('input', { class: 'input', name: 'name', maxlength: '40', placeholder: '例如：工作室账号（可不填）', autocomplete: 'off' });
  const key = el('input', { class: 'input', name: 'api_key', type: 'password', maxlength: '512', placeholder: '粘贴 RunningHub API Key', autocomplete: 'off', required: true });
  const toggle = el('button', { type: 'button', class: 'input-addon', 'aria-label': '显示密钥', 'aria-pressed': 'false', text: '显示' });
  toggle.addEventListener('click', () => {
    const shown = key.type === 'text';
    key.type = shown ? 'password' : 'text';
    toggle.textContent = shown ? '显示' : '隐藏';
    toggle.setAttribute('aria-pressed', shown ? 'false' : 'true');
  });
  const message = el('p', { class: 'form-message', role: 'alert', dataset: { tone: 'error' } });
  const submit = el('button', { type: 'submit', class: 'primary-button', text: '添加密钥' });
  const form = el('form', { class: 'key-add', id: 'rh-key-add', novalidate: true },
    el('h3', { class: 'dialog-section', text: '添加密钥' }),
    el('div', { class: 'field-pair' },
      el('label', { class: 'field' }, el('span', { class: 'field-label', text: '名称' }), name),
      el('label', { class: 'field' }, el('span', { class: 'field-label', text: 'API Key' }), el('span', { class: 'input-wrap' }, key, toggle))),
    message,
    el('div', { class: 'key-add-foot' }, el('p', { class: 'muted small-text', text: RUNNINGHUB_HELP }), submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (view.busy) return;
    message.textContent = '';
    message.dataset.tone = 'error';
    if (!key.value.trim()) {
      message.textContent = '请输入 RunningHub API Key';
      key.focus();
      return;
    }
    submit.disabled = true;
    try {
      await change(() => api.post('/api/rh-keys', { name: name.value, api_key: key.value }), '密钥已添加', { throw_errors: true });
    } catch (err) {
      message.replaceChildren(error_view(err));
      key.focus();
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}

function render() {
  if (!view) return;
  const { body } = view;
  const keep_add = body.querySelector('#rh-key-add');
  const list = view.keys.length
    ? el('ul', { class: 'key-list', id: 'rh-key-list', 'aria-label': 'RunningHub 密钥' }, view.keys.map(key_row))
    : el('p', { class: 'muted key-empty', id: 'rh-key-list', text: '还没有 RunningHub 密钥。添加一个后即可使用云端工具。' });
  // The add form keeps what the user has typed across redraws of the list,
  // and stays where it is: moving it would take the focus out of the field
  // being typed in when the balances arrive.
  const old_list = body.querySelector(':scope > #rh-key-list');
  if (keep_add && old_list) {
    for (const note of body.querySelectorAll(':scope > .dialog-error')) note.remove();
    old_list.replaceWith(list);
    return;
  }
  body.replaceChildren(list, keep_add || add_form());
}

// Runs one change; its reply carries the new list. With throw_errors the
// caller shows the failure next to its own field, otherwise the manager's
// error line does.
async function change(request, success_text, { throw_errors = false } = {}) {
  if (!view || view.busy) return;
  view.busy = true;
  try {
    const reply = await request();
    if (!view) return;
    view.keys = Array.isArray(reply.keys) ? reply.keys : [];
    view.editing = null;
    if (reply.key) {
      $('#rh-key-add')?.reset();
      view.added_id = reply.key.id || null;
    }
    render();
    show_toast({ kind: 'success', text: success_text });
    announce_change();
    load_balances();
  } catch (err) {
    if (throw_errors) throw err;
    if (view) {
      view.editing = null;
      render();
      view.body.prepend(el('p', { class: 'dialog-error', role: 'alert' }, error_view(err)));
    }
  } finally {
    if (view) view.busy = false;
  }
}

// A key just added is checked at once: when RunningHub refuses it, the add
// form says so in words (the key stays saved, as the user gave it).
function tell_about_added_key() {
  const id = view.added_id;
  view.added_id = null;
  const entry = id ? view.balances.get(id) : null;
  if (!entry || entry.success || !is_refused_key(entry.error)) return;
  const message = view.body.querySelector('#rh-key-add .form-message');
  if (!message) return;
  message.dataset.tone = 'warning';
  message.textContent = REFUSED_ADDED_TEXT;
}

const begin_balances = latest_wins();

async function load_balances() {
  if (!view) return;
  const still_latest = begin_balances();
  view.balances = null;
  render();
  try {
    const reply = await api.get('/api/rh-keys/balances');
    if (!view || !still_latest()) return;
    view.balances = new Map((reply.balances || []).map((entry) => [entry.id, entry]));
    tell_about_added_key();
  } catch (err) {
    if (!view || !still_latest()) return;
    view.balances = new Map(view.keys.map((key) => [key.id, { success: false, error: error_text(err) }]));
  }
  render();
}

export async function open_key_manager() {
  let body = null;
  ({ body } = open_dialog({
    title: 'RunningHub 密钥',
    content: el('p', { class: 'muted', text: '正在加载…' }),
    wide: true,
    onclose: () => { view = null; body.classList.remove('key-manager'); },
  }));
  view = { body, keys: [], balances: null, editing: null, busy: false, added_id: null };
  body.classList.add('key-manager');
  try {
    const reply = await api.get('/api/rh-keys');
    if (!view) return;
    view.keys = Array.isArray(reply.keys) ? reply.keys : [];
    render();
    load_balances();
  } catch (err) {
    if (view) body.replaceChildren(el('p', { class: 'dialog-error', role: 'alert' }, error_view(err)));
  }
}

// ---- the key in use, before a run ------------------------------------------

const begin_notice = latest_wins();

export function hide_key_notice() {
  const notice = $('#key-notice');
  notice.hidden = true;
  notice.replaceChildren();
}

// Called when the balance of the key in use came back refused: above the run
// button, the page says so, and when another key of the user works, offers to
// switch to it with one click.
export async function offer_working_key() {
  const still_latest = begin_notice();
  let entries;
  try {
    entries = (await api.get('/api/rh-keys/balances')).balances || [];
  } catch {
    entries = null;
  }
  if (!still_latest()) return;
  const used = entries?.find((entry) => entry.selected);
  if (!used || used.success || !is_refused_key(used.error)) {
    hide_key_notice();
    return;
  }
  const working = entries.find((entry) => !entry.selected && entry.success);
  const notice = $('#key-notice');
  const text = el('span', { class: 'key-notice-text', text: working
    ? `RunningHub 不接受正在使用的密钥“${used.name}”，云端工具会失败。密钥“${working.name}”可用。`
    : `RunningHub 不接受正在使用的密钥“${used.name}”，云端工具会失败。请在密钥管理中更换或添加密钥。` });
  const action = working
    ? el('button', { type: 'button', class: 'primary-button small', text: `改用“${working.name}”` })
    : el('button', { type: 'button', class: 'secondary-button small', text: '管理密钥', onclick: open_key_manager });
  if (working) {
    action.addEventListener('click', async () => {
      action.disabled = true;
      try {
        await api.post(`/api/rh-keys/${encodeURIComponent(working.id)}/select`);
        hide_key_notice();
        show_toast({ kind: 'success', text: `已切换到“${working.name}”` });
        announce_change();
      } catch (err) {
        action.disabled = false;
        text.replaceChildren(error_view(err));
      }
    });
  }
  notice.replaceChildren(text, action);
  notice.hidden = false;
}

