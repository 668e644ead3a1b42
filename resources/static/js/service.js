// The local server's state in the rail's footer. The page asks a cheap route
// now and then, and every request the page makes anyway reports whether it
// reached the server, so a stopped server shows within seconds; while it is
// gone the page asks again with a growing wait and picks up by itself when
// it answers again.
import { api, on_reachability } from './api.js';
import { $ } from './dom.js';
import { show_toast } from './toast.js';

const HEALTHY_POLL_MS = 5000;
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 5000;

const TEXTS = {
  pending: '正在连接本地服务…',
  ok: '本地服务已连接',
  error: '本地服务未响应，正在重新连接…',
};

let state = 'pending';
let timer = null;
let retry_ms = RETRY_FIRST_MS;
let checking = false;
let reconnect_handlers = [];

function render() {
  const footer = $('#service-state');
  footer.dataset.state = state;
  footer.title = TEXTS[state];  // the folded rail shows only the dot
  $('#service-state-text').textContent = TEXTS[state];
}

function schedule(ms) {
  clearTimeout(timer);
  timer = setTimeout(check, ms);
}

function set_state(next) {
  if (next === state) return;
  const was_down = state === 'error';
  state = next;
  render();
  if (next === 'error') {
    retry_ms = RETRY_FIRST_MS;
    schedule(retry_ms);
  } else if (next === 'ok' && was_down) {
    show_toast({ kind: 'success', text: '本地服务已重新连接' });
    for (const handler of reconnect_handlers) handler();
  }
}

async function check() {
  if (checking) return;
  checking = true;
  try {
    // Any answer, a refusal included, means the server is there.
    await api.get('/api/status', { allow: [401, 403] });
  } catch {
    // on_reachability has already heard of it.
  } finally {
    checking = false;
  }
  if (state === 'error') {
    retry_ms = Math.min(retry_ms * 2, RETRY_MAX_MS);
    schedule(retry_ms);
  } else {
    schedule(HEALTHY_POLL_MS);
  }
}

// handler() runs each time the server answers again after it was gone.
export function on_reconnect(handler) {
  reconnect_handlers.push(handler);
}

export function init_service_state() {
  render();
  on_reachability((reached) => set_state(reached ? 'ok' : 'error'));
  schedule(HEALTHY_POLL_MS);
}
