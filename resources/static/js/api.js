// The one way the page talks to the local server. Every other module calls
// these helpers instead of fetch, so the nonce header, JSON handling and the
// shape of failures are the same everywhere.

// Routes that hand out or use remembered credentials only answer requests that
// carry the page nonce. Keeping the list here (and not sending the nonce on
// every request) keeps the nonce away from routes that never need it.
const NONCE_ROUTES = new Set([
  '/api/load_credentials',
  '/api/save_credentials',
  '/api/auto_login_preference',
  '/api/auto_login_status',
  '/api/auto_login_start',
  '/api/auto_login',
  '/api/accounts',
  '/api/switch_account',
]);

const NETWORK_ERROR_TEXT = '无法连接本地服务，请确认程序仍在运行';
// The code the server's frame gives a route it does not serve.
const MISSING_ROUTE_CODE = 'NOT_FOUND';

let cached_nonce = null;

// Listeners told after every request whether it reached the local server
// (any HTTP answer) or not (no connection): the rail's server state.
const reachability_listeners = new Set();

export function on_reachability(listener) {
  reachability_listeners.add(listener);
}

function report_reachability(reached) {
  for (const listener of reachability_listeners) listener(reached);
}

// The server renders a fresh nonce into the page on every start.
export function app_nonce() {
  if (cached_nonce === null) {
    const meta = document.querySelector('meta[name="app-nonce"]');
    cached_nonce = meta ? meta.content : '';
  }
  return cached_nonce;
}

export function needs_nonce(path) {
  return NONCE_ROUTES.has(path.split('?')[0]);
}

// A failed request. `message` (and `error`) is the server's text for the user
// when it sent one; `code`, `diag_id` and `status` come from the reply as-is;
// `body` is the whole parsed reply for features that read more fields.
export class ApiError extends Error {
  constructor({ error, code = '', diag_id = '', status = 0, body = null, retry_after_ms = 0 }) {
    super(error);
    this.name = 'ApiError';
    this.error = error;
    this.code = code;
    this.diag_id = diag_id;
    this.status = status;
    this.body = body;
    // The wait a 429 (or 503) names in its Retry-After header, 0 when none.
    this.retry_after_ms = retry_after_ms;
  }

  get is_network() { return this.status === 0 && this.code === 'NETWORK'; }
  // The route itself is not served by this program (the frame's own 404),
  // as opposed to a route that answers 404 about something it looked for.
  get is_missing_route() { return this.status === 404 && this.code === MISSING_ROUTE_CODE; }
  get is_login_required() { return this.status === 401 && this.code === 'NO_LOGIN'; }
}

async function read_body(response) {
  const type = response.headers.get('Content-Type') || '';
  if (!type.includes('application/json')) return null;
  try {
    return await response.json();
  } catch {
    return null;
  }
}

// Retry-After in seconds or as an HTTP date; 0 when absent or unreadable.
function retry_after_of(response) {
  const text = response.headers.get('Retry-After');
  if (!text) return 0;
  const seconds = Number(text);
  if (Number.isFinite(seconds)) return Math.max(0, seconds * 1000);
  const when = Date.parse(text);
  return Number.isNaN(when) ? 0 : Math.max(0, when - Date.now());
}

function error_from(response, body) {
  const has_object = body && typeof body === 'object' && !Array.isArray(body);
  const text = has_object && typeof body.error === 'string' && body.error
    ? body.error
    : `请求失败（HTTP ${response.status}）`;
  return new ApiError({
    error: text,
    code: has_object && body.code ? String(body.code) : '',
    diag_id: has_object && body.diag_id ? String(body.diag_id) : '',
    status: response.status,
    body: has_object ? body : null,
    retry_after_ms: retry_after_of(response),
  });
}

// method, path: the request. Options:
//   body      a plain value sent as JSON, or FormData / Blob sent unchanged
//   raw       true to get the Response back (files, streams) once it is ok
//   signal    an AbortSignal
//   allow     HTTP statuses (besides 2xx) whose JSON body is returned, not thrown
//   nonce     true to send the page nonce to a route that needs it only for
//             some requests (a sign-in with the remembered password)
export async function api_request(method, path, { body, raw = false, signal, allow = [], nonce = false } = {}) {
  const headers = { Accept: 'application/json' };
  let payload;
  if (body instanceof FormData || body instanceof Blob) {
    payload = body;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  if (nonce || needs_nonce(path)) headers['X-App-Nonce'] = app_nonce();

  let response;
  try {
    response = await fetch(path, { method, headers, body: payload, signal, credentials: 'same-origin', cache: 'no-store' });
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    report_reachability(false);
    throw new ApiError({ error: NETWORK_ERROR_TEXT, code: 'NETWORK' });
  }
  report_reachability(true);

  if (raw && response.ok) return response;
  const data = await read_body(response);
  if (response.ok || allow.includes(response.status)) return data ?? {};
  throw error_from(response, data);
}

// The edge gateway that an image-generation grant names is another origin:
// the page talks to it directly (so large jobs never pass through this
// program twice), with the grant's token and never with this program's
// cookie. url is absolute; body a plain value sent as JSON. Failures become
// the same ApiError, carrying the gateway's own `error` and `code`.
const GATEWAY_NETWORK_ERROR_TEXT = '无法连接生成服务，请检查网络后重试';

// raw: true answers the Response (a result's bytes) once it is ok; headers:
// more request headers.
export async function gateway_request(method, url, { token = '', body, signal, raw = false, headers: extra = {} } = {}) {
  const headers = { Accept: raw ? '*/*' : 'application/json', ...extra };
  if (token) headers.Authorization = `Bearer ${token}`;
  let payload;
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, {
      method, headers, body: payload, signal, mode: 'cors', credentials: 'omit', cache: 'no-store', referrerPolicy: 'no-referrer',
    });
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new ApiError({ error: GATEWAY_NETWORK_ERROR_TEXT, code: 'NETWORK' });
  }
  if (raw && response.ok) return response;
  const data = await read_body(response);
  if (response.ok) return data ?? {};
  throw error_from(response, data);
}

export const api = {
  get: (path, options) => api_request('GET', path, options),
  post: (path, body = {}, options = {}) => api_request('POST', path, { ...options, body }),
  put: (path, body, options = {}) => api_request('PUT', path, { ...options, body }),
  delete: (path, options) => api_request('DELETE', path, options),
};
