// The sign-in screen: sign-in, registration and password reset forms shown
// over the dimmed workbench, the accounts remembered on this machine, plus the
// start-up check of the session and the automatic sign-in. The server
// validates every field and its messages are shown as they come; the page only
// adds words where the server has none.
//
// Remembered passwords never reach the page: the server only says which
// accounts have one. Such an account signs in through "/api/login" asked to
// use the password kept on the server side, so it is an ordinary sign-in in
// every other way; while another account is signed in, picking it is a switch
// ("/api/switch_account").
import { api } from './api.js';
import { $, $$, el, error_view } from './dom.js';
import { make_icon } from './icons.js';
import * as store from './state.js';
import { show_toast, toast_error } from './toast.js';

// Shown when a route is not served by this build of the program at all.
const UNAVAILABLE = {
  login: '登录服务暂未开放，请稍后再试',
  register: '注册服务暂未开放，请稍后再试',
  reset: '找回密码服务暂未开放，请稍后再试',
  code: '验证码服务暂未开放，请稍后再试',
};

// The sign-in reply says why the administration server did not confirm a
// local sign-in only as a code.
const REMOTE_REASONS = {
  ADMIN_UNREACHABLE: '暂时无法连接账号服务器，已使用本机保存的账号登录',
  SERVER_PASSWORD_MISMATCH: '服务器上的密码与本机不一致，已使用本机密码登录',
  ADMIN_REJECTED: '账号服务器未确认本次登录，已使用本机账号登录',
};

const VIEWS = {
  login: { title: (app) => `登录 ${app}`, subtitle: '登录后即可放大、修复和生成图片' },
  switch: { title: () => '切换账号', subtitle: '登录另一个账号，当前队列会保留' },
  register: { title: () => '注册账号', subtitle: '使用邮箱验证码完成注册' },
  reset: { title: () => '找回密码', subtitle: '通过注册邮箱重置密码' },
};

const CODE_COOLDOWN_SECONDS = 60;
const SAVED_PASSWORD_HINT = '已保存密码，可直接登录';
const ADMIN_OFFLINE_TEXT = '暂时无法连接账号服务器，注册和找回密码需要连接服务器';
// Beside a refused sign-in while the administration server is down: only
// accounts this computer has signed in before can sign in without it.
const ADMIN_OFFLINE_LOGIN_NOTE = '暂时无法连接账号服务器：本机未登录过的账号要等服务器恢复后才能登录，请检查网络后再试。';

let switch_mode = false;
// Names of the accounts whose password the server remembers.
let saved_accounts = [];

const layer = () => $('#auth-layer');
const form_of = (view) => $(`#${view === 'switch' ? 'login' : view}-form`);

function set_message(form, content, tone = 'error') {
  const box = $('[data-message]', form);
  box.dataset.tone = tone;
  if (content instanceof Error) {
    box.replaceChildren(error_view(content));
  } else {
    box.textContent = content || '';
  }
}

function failure(err, kind) {
  if (err && err.is_missing_route) return new Error(UNAVAILABLE[kind]);
  return err;
}

// A sign-in in flight: its controller (the cancel button aborts it) and the
// timer that shows how long it has been waiting. The administration server
// may take most of a minute to answer or fail; the user can always give up.
let login_wait = null;

function begin_login_wait(form) {
  const controller = new AbortController();
  const started = Date.now();
  const submit = $('button[type="submit"]', form);
  const cancel = $('#login-cancel');
  const timer = setInterval(() => {
    const seconds = Math.floor((Date.now() - started) / 1000);
    if (seconds < 2) return;
    submit.textContent = `正在登录… ${seconds} 秒`;
    cancel.hidden = false;
  }, 500);
  login_wait = { controller, timer };
  return controller.signal;
}

function end_login_wait() {
  if (!login_wait) return;
  clearInterval(login_wait.timer);
  login_wait = null;
  $('#login-cancel').hidden = true;
}

function is_abort(err) {
  return err && err.name === 'AbortError';
}

function set_busy(form, busy, busy_label) {
  const submit = $('button[type="submit"]', form);
  if (busy) {
    submit.dataset.label = submit.textContent;
    submit.textContent = busy_label;
  } else if (submit.dataset.label) {
    submit.textContent = submit.dataset.label;
  }
  submit.disabled = busy;
  form.setAttribute('aria-busy', busy ? 'true' : 'false');
}

function set_view(view) {
  const app_name = $('#app-name').textContent;
  const info = VIEWS[view];
  $('#auth-title').textContent = info.title(app_name);
  $('#auth-subtitle').textContent = info.subtitle;
  const visible = form_of(view);
  for (const form of $$('.auth-form')) {
    form.hidden = form !== visible;
    set_message(form, '');
  }
  $('#auth-cancel')?.toggleAttribute('hidden', !switch_mode);
  const first = $$('input', visible).find((input) => !input.value && input.type !== 'checkbox') || $('input', visible);
  first?.focus();
  if (view === 'register' || view === 'reset') warn_if_admin_offline(visible);
}

// A refused sign-in may only mean that the administration server could not
// be asked: the answer stays as the server gave it, and a note beside it says
// that the server cannot be reached right now.
async function note_admin_offline(form, err) {
  if (!err || err.is_network || err.status !== 403) return;
  let reply;
  try {
    reply = await api.get('/api/admin_status');
  } catch {
    return;
  }
  // "reason" names a copy with no administration server at all: nothing to
  // wait for there.
  if (reply.online !== false || reply.reason || form.hidden) return;
  const box = $('[data-message]', form);
  if (box.querySelector('.auth-admin-note')) return;
  box.append(el('span', { class: 'auth-admin-note', text: ADMIN_OFFLINE_LOGIN_NOTE }));
}

// Registration and reset need the administration server; say so before the
// user fills the form in, not after.
async function warn_if_admin_offline(form) {
  try {
    const reply = await api.get('/api/admin_status');
    if (reply.online === false && !form.hidden && !$('[data-message]', form).textContent) {
      set_message(form, reply.reason || ADMIN_OFFLINE_TEXT, 'warning');
    }
  } catch (err) {
    if (!err.is_missing_route && !form.hidden) set_message(form, err);
  }
}

export function show_auth(view = 'login', { switching = false } = {}) {
  switch_mode = switching;
  layer().classList.remove('is-pending');
  layer().hidden = false;
  $('#workbench').inert = true;
  if (switching) {
    const form = $('#login-form');
    form.account.value = '';
    form.password.value = '';
    load_saved_accounts();
  }
  set_view(switching ? 'switch' : view);
  update_password_hint();
}

export function hide_auth() {
  layer().hidden = true;
  $('#workbench').inert = false;
  switch_mode = false;
}

// remote_note: why the server did not confirm this sign-in, when it did not.
function signed_in(account, remote_note = null) {
  store.set({ account, remote_note });
  hide_auth();
  // A remembered account signs in again without its password, so no typed
  // password needs to stay in the page.
  for (const input of $$('.auth-form input[type="password"]')) input.value = '';
}

// Why the administration server did not confirm a sign-in, when it did not.
function unconfirmed_note(reply) {
  return reply.remote_authenticated === false ? REMOTE_REASONS[reply.remote_reason] || null : null;
}

function announce_sign_in(account, note, was_switch) {
  if (note) {
    show_toast({ kind: 'warning', text: note });
  } else if (was_switch) {
    show_toast({ kind: 'success', text: `已切换到 ${account}` });
  }
}

// Remembered credentials and the automatic sign-in choice follow the two
// check boxes after every successful password sign-in.
async function store_credentials(account, password, remember, auto) {
  try {
    await api.post('/api/save_credentials', { account, password, save: remember });
    await api.post('/api/auto_login_preference', { enable: remember && auto, account, password });
  } catch (err) {
    if (!err.is_missing_route) toast_error(err);
  }
}

// ---- remembered accounts ----------------------------------------------------

function has_saved_password(account) {
  return Boolean(account) && saved_accounts.includes(account);
}

function update_password_hint() {
  const form = $('#login-form');
  const saved = has_saved_password(form.account.value.trim()) && !form.password.value;
  form.password.placeholder = saved ? SAVED_PASSWORD_HINT : '';
  form.password.required = !saved;
}

function render_saved_accounts() {
  const list = $('#saved-account-list');
  $('#saved-accounts').hidden = saved_accounts.length === 0;
  list.replaceChildren(...saved_accounts.map((name) => {
    const button = el('button', { type: 'button', class: 'saved-account', 'data-account': name, title: `以 ${name} 登录` },
      el('span', { class: 'avatar small', 'aria-hidden': 'true', text: Array.from(name)[0]?.toUpperCase() || '?' }),
      el('span', { text: name }));
    button.addEventListener('click', () => {
      const form = $('#login-form');
      if (form.getAttribute('aria-busy') === 'true') return;
      form.account.value = name;
      form.password.value = '';
      form.remember.checked = true;
      update_password_hint();
      sign_in_saved(form, name);
    });
    return button;
  }));
  update_password_hint();
}

async function load_saved_accounts() {
  try {
    const reply = await api.get('/api/accounts');
    saved_accounts = Array.isArray(reply.accounts) ? reply.accounts : [];
  } catch (err) {
    saved_accounts = [];
    if (!err.is_missing_route) set_message($('#login-form'), err);
  }
  render_saved_accounts();
}

// Signs a remembered account in with the password the server keeps, then
// applies the two check boxes as a password sign-in would.
async function sign_in_saved(form, account) {
  const was_switch = switch_mode;
  set_message(form, '');
  set_busy(form, true, '正在登录…');
  for (const chip of $$('.saved-account')) chip.disabled = true;
  try {
    let name = account;
    let note = null;
    if (was_switch) {
      const reply = await api.post('/api/switch_account', { account });
      name = reply.account || account;
    } else {
      const signal = begin_login_wait(form);
      const reply = await api.post('/api/login', { account, use_remembered: true }, { nonce: true, signal });
      end_login_wait();
      note = unconfirmed_note(reply);
    }
    const remember = form.remember.checked;
    try {
      if (!remember) await api.post('/api/save_credentials', { account, password: '', save: false });
      await api.post('/api/auto_login_preference', { enable: remember && form.auto_login.checked, account, password: '' });
    } catch (err) {
      toast_error(err);
    }
    if (!remember) await load_saved_accounts();
    signed_in(name, note);
    announce_sign_in(name, note, was_switch);
  } catch (err) {
    if (is_abort(err)) set_message(form, '已取消登录');
    else set_message(form, failure(err, 'login'));
  } finally {
    end_login_wait();
    set_busy(form, false);
    for (const chip of $$('.saved-account')) chip.disabled = false;
  }
}

async function submit_login(form) {
  const account = form.account.value.trim();
  const password = form.password.value;
  if (!password && has_saved_password(account)) return sign_in_saved(form, account);
  set_message(form, '');
  set_busy(form, true, '正在登录…');
  try {
    const signal = begin_login_wait(form);
    const reply = await api.post('/api/login', { account, password }, { signal });
    end_login_wait();
    await store_credentials(account, password, form.remember.checked, form.auto_login.checked);
    if (form.remember.checked !== has_saved_password(account)) await load_saved_accounts();
    const was_switch = switch_mode;
    const note = unconfirmed_note(reply);
    signed_in(account, note);
    announce_sign_in(account, note, was_switch);
  } catch (err) {
    if (is_abort(err)) {
      set_message(form, '已取消登录');
    } else {
      set_message(form, failure(err, 'login'));
      await note_admin_offline(form, err);
    }
  } finally {
    end_login_wait();
    set_busy(form, false);
  }
}

async function submit_register(form) {
  const fields = Object.fromEntries(['account', 'password', 'confirm_password', 'email', 'code']
    .map((name) => [name, name.includes('password') ? form[name].value : form[name].value.trim()]));
  set_message(form, '');
  set_busy(form, true, '正在注册…');
  try {
    const reply = await api.post('/api/register', fields);
    signed_in(reply.account || fields.account);
    show_toast({ kind: 'success', text: '注册成功，欢迎使用' });
  } catch (err) {
    set_message(form, failure(err, 'register'));
  } finally {
    set_busy(form, false);
  }
}

async function submit_reset(form) {
  const fields = {
    email: form.email.value.trim(),
    code: form.code.value.trim(),
    new_password: form.new_password.value,
    confirm_password: form.confirm_password.value,
  };
  set_message(form, '');
  set_busy(form, true, '正在重置…');
  try {
    const reply = await api.post('/api/reset_password', fields);
    form.reset();
    set_view(switch_mode ? 'switch' : 'login');
    set_message($('#login-form'), reply.message || '密码已重置，请使用新密码登录', 'success');
  } catch (err) {
    set_message(form, failure(err, 'reset'));
  } finally {
    set_busy(form, false);
  }
}

async function send_code(button) {
  const form = button.closest('form');
  set_message(form, '');
  button.disabled = true;
  const label = button.textContent;
  button.textContent = '发送中…';
  let cooldown = 0;
  try {
    const reply = await api.post(button.dataset.sendCode, { email: form.email.value.trim() });
    set_message(form, reply.message || '验证码已发送，请查收邮箱', 'success');
    cooldown = CODE_COOLDOWN_SECONDS;
  } catch (err) {
    set_message(form, failure(err, 'code'));
  }
  if (!cooldown) {
    button.textContent = label;
    button.disabled = false;
    return;
  }
  const timer = setInterval(() => {
    cooldown -= 1;
    if (cooldown <= 0) {
      clearInterval(timer);
      button.textContent = label;
      button.disabled = false;
    } else {
      button.textContent = `${cooldown} 秒后重试`;
    }
  }, 1000);
  button.textContent = `${cooldown} 秒后重试`;
}

function wire_forms() {
  const handlers = { 'login-form': submit_login, 'register-form': submit_register, 'reset-form': submit_reset };
  for (const [id, handler] of Object.entries(handlers)) {
    const form = $(`#${id}`);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (form.getAttribute('aria-busy') !== 'true') handler(form);
    });
  }
  $('#login-cancel').addEventListener('click', () => login_wait?.controller.abort());
  for (const link of $$('[data-goto]')) {
    link.addEventListener('click', () => set_view(link.dataset.goto === 'login' && switch_mode ? 'switch' : link.dataset.goto));
  }
  for (const button of $$('[data-send-code]')) {
    button.addEventListener('click', () => send_code(button));
  }
  for (const toggle of $$('[data-toggle-password]')) {
    toggle.addEventListener('click', () => {
      const input = toggle.parentElement.querySelector('input');
      const show = input.type === 'password';
      input.type = show ? 'text' : 'password';
      toggle.textContent = show ? '隐藏' : '显示';
      toggle.setAttribute('aria-label', show ? '隐藏密码' : '显示密码');
      toggle.setAttribute('aria-pressed', show ? 'true' : 'false');
    });
  }
  // Automatic sign-in only works with a remembered password.
  const login = $('#login-form');
  login.auto_login.addEventListener('change', () => {
    if (login.auto_login.checked) login.remember.checked = true;
  });
  login.remember.addEventListener('change', () => {
    if (!login.remember.checked) login.auto_login.checked = false;
  });
  login.account.addEventListener('input', update_password_hint);
  login.password.addEventListener('input', update_password_hint);

  // Switching accounts can be abandoned; the first sign-in cannot.
  const cancel = el('button', { type: 'button', class: 'icon-button auth-cancel', id: 'auth-cancel', 'aria-label': '返回工作台', title: '返回工作台', hidden: true },
    make_icon('close'));
  cancel.addEventListener('click', hide_auth);
  $('.auth-card').append(cancel);
  layer().addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && switch_mode) hide_auth();
  });
}

function fill_saved(reply) {
  const form = $('#login-form');
  if (reply.saved_account) {
    form.account.value = reply.saved_account;
    form.password.value = '';
    form.remember.checked = true;
  }
  form.auto_login.checked = Boolean(reply.has_auto_login);
  update_password_hint();
}

// Page start: an existing session goes straight to the workbench; otherwise
// the automatic sign-in is tried once and the sign-in form is prefilled.
export async function boot_auth() {
  wire_forms();
  let status;
  try {
    status = await api.get('/api/status', { allow: [401, 403] });
  } catch (err) {
    show_auth('login');
    set_message($('#login-form'), err);
    return;
  }
  if (status.verified) {
    signed_in(status.user_account || '');
    return;
  }
  show_auth('login');
  if (status.error) set_message($('#login-form'), status.error);
  const accounts_loaded = load_saved_accounts();

  try {
    const reply = await api.post('/api/auto_login_start', {}, { allow: [400, 403] });
    fill_saved(reply);
    if (reply.success) {
      signed_in(reply.account || reply.saved_account);
      return;
    }
    if (reply.has_auto_login && reply.error) set_message($('#login-form'), reply.error);
  } catch (err) {
    if (!err.is_missing_route) set_message($('#login-form'), err);
  }
  await accounts_loaded;
  const form = $('#login-form');
  (form.account.value ? form.password : form.account).focus();
}

// After the local server came back: a session it no longer knows sends the
// page back to the sign-in form instead of failing at the next click.
export async function recheck_session() {
  if (!store.get('account')) return;
  try {
    const status = await api.get('/api/status', { allow: [401, 403] });
    if (!status.verified) session_lost(status.error || '本地服务已重新启动，请重新登录');
  } catch {
    // Gone again: the rail says so and asks later.
  }
}

// The whole session ended on the server side (for example a frozen account).
export function session_lost(message) {
  store.set({ account: null, remote_note: null });
  show_auth('login');
  if (message) set_message($('#login-form'), message);
  offer_remembered();
}

// The sign-in form after a sign-out offers what this computer remembers, as
// it does when the page starts: the chips, and the last account in the form.
async function offer_remembered() {
  await load_saved_accounts();
  let reply;
  try {
    reply = await api.get('/api/load_credentials');
  } catch (err) {
    if (!err.is_missing_route) set_message($('#login-form'), err);
    return;
  }
  const form = $('#login-form');
  if (!reply.success || !reply.account || form.getAttribute('aria-busy') === 'true') return;
  form.account.value = reply.account;
  form.password.value = '';
  form.remember.checked = true;
  update_password_hint();
  form.password.focus();
}
