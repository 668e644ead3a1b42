// The header: account switcher, RunningHub balance, settings and the
// tutorial.
import { api } from './api.js';
import { $, el, error_view } from './dom.js';
import { bridge_available } from './bridge.js';
import { open_dialog } from './dialog.js';
import * as store from './state.js';
import { show_toast, toast_error } from './toast.js';
import { session_lost, show_auth } from './auth.js';
import { hide_key_notice, is_refused_key, offer_working_key, open_key_manager } from './rh-keys.js';
import { latest_wins } from './util.js';

function error_line(err) {
  return el('p', { class: 'dialog-error', role: 'alert' }, error_view(err));
}

function loading_line() {
  return el('p', { class: 'muted', text: '正在加载…' });
}

// ---- account ---------------------------------------------------------------

function render_account(account) {
  $('#account-name').textContent = account || '未登录';
  $('#account-avatar').textContent = account ? Array.from(account)[0].toUpperCase() : '?';
  $('#account-button').classList.toggle('signed-in', Boolean(account));
}

function close_menu() {
  $('#account-menu').hidden = true;
  $('#account-button').setAttribute('aria-expanded', 'false');
}

function render_remote_note(note) {
  const pill = $('#account-remote');
  pill.hidden = !note;
  pill.title = note || '';
  pill.setAttribute('aria-label', note ? `本地登录：${note}` : '');
}

async function switch_to(account) {
  close_menu();
  try {
    const reply = await api.post('/api/switch_account', { account });
    store.set({ account: reply.account || account, remote_note: null });
    show_toast({ kind: 'success', text: `已切换到 ${reply.account || account}` });
  } catch (err) {
    toast_error(err);
  }
}

async function sign_out() {
  close_menu();
  try {
    await api.post('/api/logout');
    session_lost();
    show_toast({ kind: 'success', text: '已退出登录' });
  } catch (err) {
    toast_error(err);
  }
}

async function open_menu() {
  const menu = $('#account-menu');
  const current = store.get('account');
  $('#account-current').replaceChildren(
    el('span', { class: 'menu-current-label', text: '当前账号' }),
    el('span', { class: 'menu-current-name', text: current || '未登录' }));
  $('#account-signout').hidden = !current;
  const list = $('#account-list');
  menu.hidden = false;
  $('#account-button').setAttribute('aria-expanded', 'true');
  list.replaceChildren(el('div', { class: 'menu-empty', text: '正在加载…' }));
  let accounts = [];
  try {
    const reply = await api.get('/api/accounts');
    accounts = Array.isArray(reply.accounts) ? reply.accounts : [];
  } catch (err) {
    if (!err.is_missing_route) {
      list.replaceChildren(el('div', { class: 'menu-empty error', text: err.message }));
      return;
    }
  }
  if (!accounts.length) {
    list.replaceChildren(el('div', { class: 'menu-empty', text: '暂无已保存的账号' }));
    return;
  }
  list.replaceChildren(...accounts.map((name) => {
    const item = el('button', { type: 'button', class: 'menu-item', role: 'menuitemradio', 'aria-checked': name === current ? 'true' : 'false' },
      el('span', { class: 'avatar small', text: Array.from(name)[0]?.toUpperCase() || '?' }),
      el('span', { class: 'menu-item-text', text: name }));
    if (name === current) item.append(el('span', { class: 'menu-item-note', text: '当前' }));
    else item.addEventListener('click', () => switch_to(name));
    return item;
  }));
  list.querySelector('button')?.focus();
}

function wire_account() {
  const button = $('#account-button');
  button.addEventListener('click', () => {
    if ($('#account-menu').hidden) open_menu();
    else close_menu();
  });
  $('#account-signout').addEventListener('click', sign_out);
  $('#account-other').addEventListener('click', () => {
    close_menu();
    show_auth('login', { switching: true });
  });
  document.addEventListener('click', (event) => {
    if (!$('#account').contains(event.target)) close_menu();
  });
  $('#account').addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !$('#account-menu').hidden) {
      close_menu();
      button.focus();
    }
  });
}

// ---- RunningHub balance ----------------------------------------------------

// The chip shows the selected key's balance, or invites the user to add a key.
const begin_balance = latest_wins();

async function refresh_balance() {
  const value = $('#rh-balance');
  const chip = $('#rh-key-button');
  const still_latest = begin_balance();
  const show = (text, state, title = '') => {
    if (!still_latest()) return;
    value.textContent = text;
    chip.dataset.state = state;
    if (title) chip.title = title;
    else chip.removeAttribute('title');
  };
  if (!store.get('account')) {
    show('余额 —', 'idle');
    hide_key_notice();
    return;
  }
  try {
    const { has_key } = await api.get('/api/rh-key');
    if (!has_key) {
      show('添加密钥', 'empty', '添加 RunningHub API Key 后即可使用云端工具');
      hide_key_notice();
      return;
    }
    show('余额…', 'loading');
    const reply = await api.get('/api/rh-balance');
    show(reply.balance === null || reply.balance === undefined ? '余额 —' : `余额 ${reply.balance}`, 'ok');
    if (still_latest()) hide_key_notice();
  } catch (err) {
    if (is_refused_key(err.message)) {
      show('密钥无效', 'error', `RunningHub 不接受正在使用的密钥（${err.message}）`);
      if (still_latest()) offer_working_key();
    } else {
      show('余额 —', 'error', err.message);
    }
  }
}

// ---- tutorial and settings -------------------------------------------------

async function open_tutorial() {
  const { body } = open_dialog({ title: '使用教程', content: loading_line(), wide: true });
  try {
    const reply = await api.get('/api/tutorial');
    body.replaceChildren(el('div', { class: 'text-block tutorial', tabindex: '0', text: reply.content || '' }));
  } catch (err) {
    body.replaceChildren(error_line(err));
  }
}

function open_settings() {
  const row = (label, value) => el('div', { class: 'info-row' }, el('dt', { text: label }), el('dd', { text: value }));
  open_dialog({
    title: '设置',
    content: [
      el('h3', { class: 'dialog-section', text: '关于' }),
      el('dl', { class: 'info-list' },
        row('版本', $('#app-version').textContent),
        row('本地服务', window.location.origin),
        row('当前账号', store.get('account') || '未登录'),
        row('桌面功能', bridge_available() ? '可用' : '不可用（当前在浏览器中打开）')),
      el('h3', { class: 'dialog-section', text: 'RunningHub 密钥' }),
      el('div', { class: 'settings-row' },
        el('p', { class: 'muted small-text', text: '云端工具使用你自己的 RunningHub API Key，可保存多个并随时切换。' }),
        store.get('account')
          ? el('button', { type: 'button', class: 'secondary-button', id: 'settings-rh-keys', text: '管理密钥', onclick: open_key_manager })
          : el('span', { class: 'muted small-text', text: '登录后可管理' })),
    ],
  });
}

export function init_header() {
  wire_account();
  $('#rh-key-button').addEventListener('click', open_key_manager);
  $('#tutorial-button').addEventListener('click', open_tutorial);
  $('#settings-button').addEventListener('click', open_settings);
  store.watch('account', (account) => {
    render_account(account);
    refresh_balance();
  });
  store.watch('remote_note', render_remote_note);
  store.watch('rh_keys_version', refresh_balance);
  render_account(store.get('account'));
  render_remote_note(store.get('remote_note'));
  // No update route is served yet: the badge stays hidden instead of asking
  // for one on every start.
}
