// One generation from the click to the stored results, on either path the
// service offers:
//
// Edge path, when POST /api/img2img/edge-grants issues a grant: the images
// go up through /api/img2img/uploads (in chunks, so a large main image never
// outlives the public link's response time), the job is submitted and polled
// at the edge gateway the grant names, each finished result is imported into
// the local result store through this program (so it crosses the slow link
// once), and the server is told the outcome (a receipt) and, per result,
// whether it reached this computer's disk (a persistence report).
//
// Server path, when the grant is refused with EDGE_UNSUPPORTED: a multipart
// job through POST /api/img2img/tasks, polled at /api/img2img/tasks/<id>;
// the answer for the completed job carries the stored results (each stored
// once, under a name of its job and index) and names the ones that could not
// be stored, which tasks/<id>/materialize-results fetches again. The job id
// goes into the local history as soon as it is known, so a job whose
// following failed can still be recovered from there.
//
// With "keep ratio" on, the main image (and mask) is first placed on a
// canvas the generator supports (prepare-main) and every result is cropped
// back to the main image's area (crop-result) and stored in place of the
// uncropped one; when the crop fails the uncropped result stays, with a note.
//
// Nothing paid for may vanish on one failed step: every import step is
// tried again on a transient failure (no connection, 429 after its
// Retry-After, 5xx) with growing waits, and an edge result the program
// cannot fetch is downloaded by the page and handed over (materialize-result).
//
// Every generation is recorded in the local history when it is handed over
// and at its final state. While it runs, its card shows the stage, an
// indeterminate bar (a percentage while images upload), the elapsed seconds
// and a cancel button. A generation still running when the page is reloaded
// is followed again from where it was, also after the program restarts
// (localStorage keeps what that needs until the generation ends).
import { api, ApiError, gateway_request } from './api.js';
import { el, error_view } from './dom.js';
import { make_icon } from './icons.js';
import { progress_parts } from './progress.js';
import { random_id, sleep } from './util.js';
import * as store from './state.js';
import { show_toast } from './toast.js';
import * as ws from './img2img-state.js';
import { load_config, request_problem } from './img2img-config.js';
import { add_results, result_url } from './img2img-results.js';
import { record_history } from './img2img-history.js';

const CHUNK_BYTES = 4 * 1024 * 1024;
const MAX_CHUNK_BYTES = 8 * 1024 * 1024;
const SERVER_POLL_MS = 1500;
const EDGE_POLL_DEFAULT_MS = 1500;
const EDGE_POLL_MIN_MS = 250;
const EDGE_POLL_MAX_MS = 10000;
// A status read that fails for want of a connection or a gateway answer is
// tried again this many times before the generation counts as failed.
const POLL_ATTEMPTS = 5;
const ACTIVE_KEY_PREFIX = 'lumidrel.img2img.active:';
// Waits between tries of a transient failure: the first, doubled each time
// up to the most; a Retry-After is followed up to a minute.
const BACKOFF_FIRST_MS = 500;
const BACKOFF_MAX_MS = 8000;
const RETRY_AFTER_MAX_MS = 60000;
// Each step of storing a result is tried this many times.
const IMPORT_ATTEMPTS = 6;
// A completed server job's results that could not be stored are asked for
// again this many times.
const MATERIALIZE_ATTEMPTS = 5;

// Statuses an edge job ends with, as the services spell them.
const EDGE_DONE = new Set(['completed', 'complete', 'success', 'succeeded', 'succeed', 'successful', 'done', 'finished']);
const EDGE_FAILED = new Set(['failed', 'failure', 'fail', 'error', 'errored', 'canceled', 'cancelled', 'expired',
  'timeout', 'timed_out', 'rejected', 'aborted']);

// How long an edge job is followed at most before the page gives up on it
// (the service's own limit is well below). Tests shorten it.
export const limits = { edge_wait_ms: 30 * 60 * 1000 };

const STATUS_TEXT = {
  queued: '排队中…',
  pending: '排队中…',
  processing: '生成中…',
  running: '生成中…',
};

const controllers = new Map();  // request id -> AbortController
// The reason a generation stops being followed when its account signs out:
// it goes on at the server and is picked up again at the next sign-in.
const LEAVING = new DOMException('已退出登录', 'AbortError');

// ---- helpers ------------------------------------------------------------------------

function transient(err) {
  return err instanceof ApiError && (err.is_network || err.status === 429 || err.status >= 500);
}

function retry_wait(err, attempt) {
  if (err.retry_after_ms > 0) return Math.min(err.retry_after_ms, RETRY_AFTER_MAX_MS);
  return Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * 2 ** (attempt - 1));
}

// step() again after each transient failure, up to `attempts` tries.
async function with_retries(step, signal, attempts = POLL_ATTEMPTS) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await step();
    } catch (err) {
      if (err?.name === 'AbortError' || attempt >= attempts || !transient(err)) throw err;
      await sleep(retry_wait(err, attempt), signal);
    }
  }
}

function failure(text, code = '') {
  return new ApiError({ error: text, code });
}

function clamp_poll(value) {
  const ms = Number(value);
  if (!Number.isFinite(ms) || ms <= 0) return EDGE_POLL_DEFAULT_MS;
  return Math.min(EDGE_POLL_MAX_MS, Math.max(EDGE_POLL_MIN_MS, Math.round(ms)));
}

function blob_to_base64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(reader.error || new Error('读取图片失败'));
    reader.readAsDataURL(blob);
  });
}

function base64_to_blob(text, type = 'image/png') {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type });
}

async function read_blob(path, signal) {
  const response = await api.get(path, { raw: true, signal });
  return response.blob();
}

// ---- the generations on screen --------------------------------------------------------

function update_run(id, patch) {
  ws.set({ runs: ws.get('runs').map((run) => (run.id === id ? { ...run, ...patch } : run)) });
}

function drop_run(id) {
  ws.set({ runs: ws.get('runs').filter((run) => run.id !== id) });
}

function stage(run_id, text, percent = -1) {
  update_run(run_id, { stage: text, percent });
}

// ---- remembered generations (survive a reload of the page) ------------------------------

function active_key() {
  const account = store.get('account');
  return account ? ACTIVE_KEY_PREFIX + account : null;
}

function remember(record) {
  const key = active_key();
  if (!key) return;
  const list = ws.read_stored(localStorage, key, []).filter((entry) => entry.request_id !== record.request_id);
  ws.write_stored(localStorage, key, [...list, record]);
}

function forget(request_id) {
  const key = active_key();
  if (!key) return;
  const list = ws.read_stored(localStorage, key, []).filter((entry) => entry.request_id !== request_id);
  ws.write_stored(localStorage, key, list.length ? list : null);
}

// ---- uploads, submission and polling ----------------------------------------------------

async function upload_image(run_id, blob, filename, label, signal) {
  const created = await api.post('/api/img2img/uploads', { total_size: blob.size, filename }, { signal });
  const upload_id = String(created.upload_id || '');
  if (!upload_id) throw failure('图片上传初始化失败，请重试');
  const offered = Math.floor(Number(created.chunk_size));
  const chunk = offered > 0 ? Math.min(offered, MAX_CHUNK_BYTES) : CHUNK_BYTES;
  const count = Math.max(1, Math.ceil(blob.size / chunk));
  for (let index = 0; index < count; index += 1) {
    stage(run_id, `${label}…`, count > 1 ? (index / count) * 100 : -1);
    const piece = blob.slice(index * chunk, Math.min(blob.size, (index + 1) * chunk));
    await api.put(`/api/img2img/uploads/${encodeURIComponent(upload_id)}/chunks/${index}`, piece, { signal });
  }
  if (count > 1) stage(run_id, `${label}…`, 100);
  return upload_id;
}

function gateway_path(grant, path, values) {
  let out = path;
  for (const [name, value] of Object.entries(values)) out = out.split(`{${name}}`).join(encodeURIComponent(String(value)));
  return grant.gateway_url.replace(/\/+$/, '') + out;
}

// Polls the edge job until it ends; answers its last status.
async function follow_edge(run_id, record, signal) {
  const { grant } = record;
  const url = gateway_path(grant, grant.status_path, { job_id: record.edge_job_id });
  let delay = clamp_poll(record.poll_after_ms ?? grant.poll_after_ms);
  const deadline = (record.started_at || Date.now()) + limits.edge_wait_ms;
  for (;;) {
    if (Date.now() + delay > deadline) {
      throw failure(`生成服务在 ${Math.round(limits.edge_wait_ms / 60000)} 分钟内没有完成（任务编号 ${record.edge_job_id}），请稍后在生成记录中查看`, 'EDGE_TIMEOUT');
    }
    await sleep(delay, signal);
    const status = await with_retries(() => gateway_request('GET', url, { token: grant.access_token, signal }), signal);
    const state = String(status.status || '').trim().toLowerCase();
    if (status.poll_after_ms !== undefined) delay = clamp_poll(status.poll_after_ms);
    if (EDGE_DONE.has(state)) return { ...status, status: 'completed' };
    if (EDGE_FAILED.has(state)) return { ...status, status: 'failed' };
    stage(run_id, STATUS_TEXT[state] || '处理中…');
  }
}

// Hands a result's bytes to the local store; answers its stored name.
async function store_blob(blob, signal) {
  const form = new FormData();
  form.append('file', blob, 'result.png');
  const stored = await with_retries(() => api.post('/api/img2img/materialize-result', form, { signal }), signal, IMPORT_ATTEMPTS);
  return stored.filename;
}

async function crop_stored(filename, box, signal) {
  const original = await with_retries(() => read_blob(result_url(filename), signal), signal, IMPORT_ATTEMPTS);
  const cropped = await with_retries(async () => {
    const response = await api.post(`/api/img2img/crop-result?box=${box.map(String).join(',')}`, original, { raw: true, signal });
    return response.blob();
  }, signal, IMPORT_ATTEMPTS);
  const stored = await store_blob(new Blob([cropped], { type: 'image/png' }), signal);
  // The uncropped copy is of no use once the cropped one is stored.
  api.delete(result_url(filename)).catch(() => {});
  return stored;
}

const CROP_FAILED_NOTE = '裁切失败，保留了未裁切的结果';

// The result to keep: the cropped one when there is a crop box and it can
// be made, else the stored one as it is, with a note saying why.
async function cropped_or_kept(record, filename, signal) {
  if (!record.crop_box) return { filename, note: '' };
  try {
    return { filename: await crop_stored(filename, record.crop_box, signal), note: '' };
  } catch (err) {
    if (err?.name === 'AbortError') throw err;
    return { filename, note: `${CROP_FAILED_NOTE}：${err.message || err}` };
  }
}

function gallery_entry(record, filename, index, note = '') {
  return {
    filename,
    request_id: record.request_id,
    index,
    prompt: record.summary.prompt,
    main_url: record.main_url || null,
    ...(note ? { note } : {}),
  };
}

// One edge result into the local store: fetched by this program, else
// downloaded by the page from the gateway and handed over.
async function import_edge_result(record, index, signal) {
  const { grant } = record;
  try {
    const answer = await with_retries(() => api.post('/api/img2img/import-result', {
      edge_job_id: record.edge_job_id,
      gateway_url: grant.gateway_url,
      result_path: grant.result_path,
      grant_id: grant.grant_id,
      access_token: grant.access_token,
      index,
    }, { signal }), signal, IMPORT_ATTEMPTS);
    return answer.filename;
  } catch (err) {
    if (err?.name === 'AbortError') throw err;
    try {
      const url = gateway_path(grant, grant.result_path, { job_id: record.edge_job_id, index });
      const blob = await with_retries(async () => {
        const response = await gateway_request('GET', url, {
          token: grant.access_token, raw: true, signal, headers: { 'X-Image-Grant-Id': grant.grant_id },
        });
        return response.blob();
      }, signal, IMPORT_ATTEMPTS);
      return await store_blob(blob, signal);
    } catch (fallback_err) {
      if (fallback_err?.name === 'AbortError') throw fallback_err;
      throw err;
    }
  }
}

async function import_edge_results(run_id, record, status, signal) {
  const { grant } = record;
  const listed = Array.isArray(status.results) ? status.results.map((entry) => Number(entry?.index)).filter(Number.isInteger) : [];
  const count = Math.max(0, Math.floor(Number(status.result_count)) || 0);
  const indexes = listed.length ? listed : Array.from({ length: count }, (_, i) => i);
  const stored = [];
  const failures = [];
  const notes = [];
  for (const [position, index] of indexes.entries()) {
    stage(run_id, `保存结果 ${position + 1}/${indexes.length}…`);
    let imported;
    try {
      imported = await import_edge_result(record, index, signal);
    } catch (err) {
      if (err?.name === 'AbortError') throw err;
      // Nothing of this result reached the disk.
      failures.push(err);
      report_persist(record, 'persist_failed', '', err.message || String(err));
      continue;
    }
    const { filename, note } = await cropped_or_kept(record, imported, signal);
    if (note) notes.push(note);
    stored.push(filename);
    add_results([gallery_entry(record, filename, index, note)]);
    report_persist(record, 'persist_ok', filename, note);
  }
  return { stored, failures, notes };
}

// Statistics for the server; their failures never concern the user.
function report_persist(record, event, filename, detail) {
  api.post('/api/img2img/persist-reports', {
    event, request_id: record.request_id, edge_job_id: record.edge_job_id, filename, detail,
  }).catch(() => {});
}

function report_receipt(record, status, result_count) {
  api.post('/api/img2img/edge-reports', {
    status,
    grant_id: record.grant.grant_id,
    edge_job_id: record.edge_job_id,
    request_id: record.request_id,
    elapsed_ms: Math.max(0, Math.round(Date.now() - record.started_at)),
    result_count,
  }).catch(() => {});
}

async function run_edge(run_id, record, signal) {
  const status = await follow_edge(run_id, record, signal);
  if (status.status === 'failed') {
    report_receipt(record, 'failed', 0);
    throw failure(status.error || '生成失败，请稍后重试', status.code || '');
  }
  const outcome = await import_edge_results(run_id, record, status, signal);
  report_receipt(record, 'completed', outcome.stored.length);
  return outcome;
}

// The stored results of a completed server job: its answer's, and those it
// could not store yet asked for again.
async function server_results(record, job, signal) {
  let files = Array.isArray(job.local_result_files) ? job.local_result_files : [];
  let missing = Array.isArray(job.missing_result_indexes) ? job.missing_result_indexes : [];
  let last_error = null;
  for (let attempt = 1; missing.length && attempt <= MATERIALIZE_ATTEMPTS; attempt += 1) {
    await sleep(Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * 2 ** (attempt - 1)), signal);
    try {
      const again = await with_retries(() => api.post(`/api/img2img/tasks/${record.job_id}/materialize-results`, {}, { signal }), signal);
      if (Array.isArray(again.local_result_files)) files = again.local_result_files;
      missing = Array.isArray(again.missing_result_indexes) ? again.missing_result_indexes : [];
    } catch (err) {
      if (err?.name === 'AbortError') throw err;
      last_error = err;
    }
  }
  const failures = missing.map(() => last_error || failure('部分结果未能保存，可在生成记录中取回'));
  return { files: files.filter((file) => file?.filename), failures };
}

// Stores the results of a finished server job in the gallery (cropped when
// the record says so); answers {stored, failures, notes}.
export async function keep_server_results(record, job, signal) {
  const { files, failures } = await server_results(record, job, signal);
  const stored = [];
  const notes = [];
  for (const [position, file] of files.entries()) {
    if (record.crop_box) stage(record.request_id, `裁切结果 ${position + 1}/${files.length}…`);
    const { filename, note } = await cropped_or_kept(record, file.filename, signal);
    if (note) notes.push(note);
    stored.push(filename);
    add_results([gallery_entry(record, filename, Number.isInteger(file.index) ? file.index : position, note)]);
  }
  return { stored, failures, notes };
}

async function run_server(run_id, record, signal) {
  for (;;) {
    await sleep(SERVER_POLL_MS, signal);
    const job = await with_retries(() => api.get(`/api/img2img/tasks/${record.job_id}`, { signal }), signal);
    const state = String(job.status || '').toLowerCase();
    if (state === 'failed' || state === 'canceled' || state === 'cancelled') {
      throw failure(job.error || job.error_message || '生成失败，请稍后重试', job.code || '');
    }
    if (state === 'completed') return keep_server_results(record, job, signal);
    stage(run_id, STATUS_TEXT[state] || '处理中…');
  }
}

async function cancel_server_job(job_id) {
  try {
    await api.delete(`/api/img2img/tasks/${job_id}`);
  } catch (err) {
    show_toast({ kind: 'warning', text: err.message, diag_id: err.diag_id || '' });
  }
}

// ---- one generation -------------------------------------------------------------------

// Follows an accepted generation to its end: results, history and the card.
async function follow(record, controller) {
  const run_id = record.request_id;
  const { signal } = controller;
  try {
    const { stored, failures, notes } = record.path === 'edge'
      ? await run_edge(run_id, record, signal)
      : await run_server(run_id, record, signal);
    forget(run_id);
    if (!stored.length) throw failures[0] || failure('没有收到生成结果，请稍后重试');
    finish(record, 'completed', '');
    if (failures.length) show_toast({ kind: 'warning', text: `有 ${failures.length} 张结果未能保存：${failures[0].message}` });
    else if (notes.length) show_toast({ kind: 'warning', text: `已生成 ${stored.length} 张图片，其中 ${notes.length} 张${CROP_FAILED_NOTE}` });
    else show_toast({ kind: 'success', text: `已生成 ${stored.length} 张图片` });
    drop_run(run_id);
    if (ws.get('active')) ws.set({ selected_result: stored[0], view: 'result' });
  } catch (err) {
    if (signal.reason === LEAVING) {
      drop_run(run_id);
      return;
    }
    // A refused session (the service's or ours) ends only this following:
    // the next sign-in picks the generation up again.
    if (err?.status !== 401) forget(run_id);
    if (record.job_id !== undefined && err?.name !== 'AbortError') {
      // The job goes on at the service, or is done there: its row keeps the
      // job id, so the results can be fetched from the history.
      err = failure(`${err.message || err}（任务 ${record.job_id} 的结果可在生成记录中取回）`, err.code || '');
    }
    if (err?.name === 'AbortError') {
      if (record.path === 'server' && record.job_id) await cancel_server_job(record.job_id);
      finish(record, 'canceled', '');
      drop_run(run_id);
      show_toast({ kind: 'info', text: '已取消生成' });
    } else {
      finish(record, 'failed', err.message || String(err));
      update_run(run_id, { status: 'failed', error: err });
    }
  } finally {
    controllers.delete(run_id);
  }
}

function finish(record, status, error_message) {
  record_history({
    request_id: record.request_id,
    ...record.summary,
    ...(record.job_id !== undefined ? { job_id: String(record.job_id) } : {}),
    status,
    error_message,
    elapsed_ms: Math.max(0, Math.round(Date.now() - record.started_at)),
  });
}

// request: {model (normalised), prompt, ratio, resolution, count,
//   preserve_ratio, main: {url, name} or null, mask: Blob or null,
//   references: [{file, name}]}. Resolves when the generation has ended; its
//   failures are shown on its card, not thrown.
export async function start_generation(request) {
  if (ws.get('submitting')) return;
  const request_id = random_id();
  const controller = new AbortController();
  const { signal } = controller;
  const started_at = Date.now();
  controllers.set(request_id, controller);
  ws.set({
    submitting: true,
    runs: [...ws.get('runs'), { id: request_id, title: request.prompt, stage: '检查模型配置…', percent: -1, started_at, status: 'running', error: null }],
  });
  let handed_over = false;
  const hand_over = () => {
    if (!handed_over) {
      handed_over = true;
      ws.set({ submitting: false });
    }
  };
  const summary = {
    prompt: request.prompt,
    model: request.model.id,
    model_config_id: request.model.model_config_id,
    resolution: request.resolution,
    ratio: request.ratio,
    count: request.count,
    preserve_ratio: request.preserve_ratio,
  };
  const record = { request_id, started_at, summary, main_url: request.main?.url || null, crop_box: null };
  let recorded = false;
  try {
    // The configuration may have changed since the form was filled in.
    const { models } = await load_config({ quiet: true, signal });
    const model = models.find((entry) => entry.id === request.model.id);
    if (!model) throw failure('所选模型已不可用，请重新选择模型');
    const problem = request_problem(model, {
      ...request,
      has_main: Boolean(request.main),
      mask_painted: Boolean(request.mask),
      reference_count: request.references.length,
    });
    if (problem) throw failure(`模型配置已更新：${problem}`);
    summary.model_config_id = model.model_config_id;

    recorded = true;
    record_history({ request_id, ...summary, status: 'queued' });

    let main = null;
    let mask = request.mask;
    if (request.main) {
      stage(request_id, '读取主图…');
      main = await read_blob(request.main.url, signal);
    }
    let ratio = request.ratio;
    if (request.preserve_ratio && main) {
      stage(request_id, '准备主图画布…');
      const prepared = await api.post('/api/img2img/prepare-main', {
        main_b64: await blob_to_base64(main),
        mask_b64: mask ? await blob_to_base64(mask) : '',
        ratio: request.ratio,
        resolution: request.resolution,
      }, { signal });
      main = base64_to_blob(prepared.prepared_b64);
      // The automatic mask lets the generator fill the canvas margins; it is
      // sent only to models that take a mask.
      mask = model.supports_mask && prepared.mask_b64 ? base64_to_blob(prepared.mask_b64) : null;
      if (Array.isArray(prepared.crop_box) && prepared.crop_box.length === 4) record.crop_box = prepared.crop_box.map(Number);
      if (prepared.canvas_ratio) ratio = String(prepared.canvas_ratio);
    }
    const references = request.references.map((entry) => entry.file);

    stage(request_id, '申请生成授权…');
    let grant = null;
    try {
      grant = await api.post('/api/img2img/edge-grants', {
        request_id,
        model: model.id,
        model_config_id: model.model_config_id,
        resolution: request.resolution,
        ratio,
        count: request.count,
        preserve_ratio: request.preserve_ratio,
        has_main_image: Boolean(main),
        has_mask: Boolean(mask),
        reference_count: references.length,
      }, { signal });
    } catch (err) {
      if (err?.code !== 'EDGE_UNSUPPORTED') throw err;
    }

    if (grant) {
      record.path = 'edge';
      record.grant = {
        grant_id: grant.grant_id,
        access_token: grant.access_token,
        gateway_url: grant.gateway_url,
        status_path: grant.status_path,
        result_path: grant.result_path,
        poll_after_ms: grant.poll_after_ms,
      };
      // A grant for a request the gateway already knows names its job.
      record.edge_job_id = grant.edge_job_id || '';
      if (!record.edge_job_id) {
        const ids = {};
        if (main) ids.main_upload_id = await upload_image(request_id, main, 'main.png', '上传主图', signal);
        if (mask) ids.mask_upload_id = await upload_image(request_id, mask, 'mask.png', '上传遮罩', signal);
        if (references.length) {
          ids.reference_upload_ids = [];
          for (const [i, file] of references.entries()) {
            ids.reference_upload_ids.push(await upload_image(request_id, file, file.name || `reference-${i}.png`, `上传参考图 ${i + 1}/${references.length}`, signal));
          }
        }
        stage(request_id, '提交任务…');
        const submitted = await gateway_request('POST', gateway_path(grant, grant.submit_path, {}), {
          token: grant.access_token,
          signal,
          body: {
            request_id,
            prompt: request.prompt,
            model: model.id,
            model_config_id: model.model_config_id,
            resolution: request.resolution,
            ratio,
            count: request.count,
            preserve_ratio: request.preserve_ratio,
            transparent_method: '',
            quality: '',
            ...ids,
          },
        });
        record.edge_job_id = String(submitted.job_id || submitted.id || '');
        if (!record.edge_job_id) throw failure('生成服务未返回任务编号，请稍后重试');
        record.poll_after_ms = submitted.poll_after_ms;
      }
    } else {
      record.path = 'server';
      stage(request_id, '提交任务…');
      const form = new FormData();
      const fields = {
        request_id,
        model: model.id,
        model_config_id: model.model_config_id,
        resolution: request.resolution,
        ratio,
        count: String(request.count),
        prompt: request.prompt,
        preserve_ratio: request.preserve_ratio ? '1' : '0',
      };
      for (const [name, value] of Object.entries(fields)) form.append(name, value);
      if (main) form.append('main_image', main, 'main.png');
      if (mask) form.append('mask', mask, 'mask.png');
      for (const [i, file] of references.entries()) form.append('reference_images', file, file.name || `reference-${i}.png`);
      const job = await api.post('/api/img2img/tasks', form, { signal });
      record.job_id = job.job_id ?? job.id;
      if (record.job_id === undefined || record.job_id === null || record.job_id === '') {
        delete record.job_id;
        throw failure('管理端未返回任务编号，请稍后重试');
      }
      // Known from now on, whatever happens to this page.
      remember(record);
      record_history({ request_id, job_id: String(record.job_id), status: 'queued' });
    }
  } catch (err) {
    hand_over();
    controllers.delete(request_id);
    if (signal.reason === LEAVING) {
      drop_run(request_id);
    } else if (err?.name === 'AbortError') {
      if (recorded) finish(record, 'canceled', '');
      drop_run(request_id);
      show_toast({ kind: 'info', text: '已取消生成' });
    } else {
      // A submission the service may still have taken is not a failure the
      // history may call final: its row says so and stays to be looked at.
      const uncertain = err?.code === 'IMAGE_GENERATION_SUBMIT_TIMEOUT';
      if (recorded) finish(record, uncertain ? 'uncertain' : 'failed', err.message || String(err));
      update_run(request_id, { status: 'failed', error: err });
    }
    return;
  }
  hand_over();
  stage(request_id, '排队中…');
  remember(record);
  await follow(record, controller);
}

// Generations of this account that were running when the page was left.
export function resume_generations() {
  const key = active_key();
  if (!key) return;
  // Generations of an older page kept them for the tab only.
  const old = ws.read_stored(sessionStorage, key, []);
  if (Array.isArray(old) && old.length) {
    for (const record of old) if (record?.request_id) remember(record);
    ws.write_stored(sessionStorage, key, null);
  }
  const list = ws.read_stored(localStorage, key, []);
  for (const record of Array.isArray(list) ? list : []) {
    if (!record?.request_id || controllers.has(record.request_id)) continue;
    if (record.path !== 'edge' && record.path !== 'server') continue;
    const controller = new AbortController();
    controllers.set(record.request_id, controller);
    ws.set({
      runs: [...ws.get('runs').filter((run) => run.id !== record.request_id), {
        id: record.request_id, title: record.summary?.prompt || '', stage: '排队中…', percent: -1,
        started_at: record.started_at || Date.now(), status: 'running', error: null,
      }],
    });
    follow(record, controller);
  }
}

// Fetches the results of a server job named by a history row (one whose
// following failed) into the gallery, uncropped; answers the stored names.
export async function recover_job(row) {
  const record = {
    request_id: row.request_id, job_id: row.job_id, summary: { prompt: row.prompt || '' }, main_url: null, crop_box: null,
  };
  const job = await with_retries(() => api.post(`/api/img2img/tasks/${encodeURIComponent(row.job_id)}/materialize-results`, {}));
  const state = String(job.status || '').toLowerCase();
  if (state !== 'completed') {
    throw failure(EDGE_FAILED.has(state) ? job.error || job.error_message || '该任务生成失败' : '任务尚未完成，请稍后再试');
  }
  const { stored, failures } = await keep_server_results(record, job);
  if (!stored.length) throw failures[0] || failure('没有取回结果，请稍后重试');
  record_history({ request_id: row.request_id, status: 'completed' });
  return stored;
}

export function cancel_generation(request_id) {
  controllers.get(request_id)?.abort();
}

// Stops following every generation without cancelling it on the server
// (the account is signed out; a new sign-in picks them up again).
export function stop_following() {
  for (const controller of controllers.values()) controller.abort(LEAVING);
  ws.set({ runs: [], submitting: false });
}

// ---- cards ------------------------------------------------------------------------------

function run_card(run) {
  const progress = progress_parts({ label: '生成进度' });
  const cancel = el('button', { type: 'button', class: 'ghost-button small', text: '取消', 'aria-label': '取消这次生成' });
  cancel.addEventListener('click', () => {
    cancel.disabled = true;
    cancel_generation(run.id);
  });
  const close = el('button', { type: 'button', class: 'icon-button run-close', 'aria-label': '关闭', title: '关闭' }, make_icon('close'));
  close.addEventListener('click', () => drop_run(run.id));
  const error = el('div', { class: 'run-error', role: 'alert' });
  const node = el('li', { class: 'run-card', dataset: { request: run.id } },
    el('div', { class: 'run-head' }, el('span', { class: 'run-title', text: run.title || '（无提示词）', title: run.title }), cancel, close),
    ...progress.nodes, error);
  return { node, progress, cancel, close, error, shown: null };
}

function render_card(card, run) {
  const failed = run.status === 'failed';
  const { progress } = card;
  card.node.dataset.status = run.status;
  card.cancel.hidden = failed;
  card.close.hidden = !failed;
  progress.track.hidden = failed;
  progress.elapsed.hidden = failed;
  progress.percent.hidden = failed;
  progress.show({ percent: run.percent, message: failed ? '生成失败' : run.stage });
  if (failed && card.shown !== run.error) {
    card.error.replaceChildren(error_view({ message: run.error?.message || String(run.error), diag_id: run.error?.diag_id }));
  }
  card.error.hidden = !failed;
  card.shown = failed ? run.error : null;
  tick(card, run);
}

function tick(card, run) {
  card.progress.show_elapsed(run.started_at);
}

// Shows the generations in list (a <ul>), each card kept across updates so a
// click on its cancel button is never lost to a redraw.
export function mount_runs(list) {
  const cards = new Map();
  const render = (runs) => {
    for (const [id, card] of cards) {
      if (!runs.some((run) => run.id === id)) {
        card.node.remove();
        cards.delete(id);
      }
    }
    for (const run of runs) {
      let card = cards.get(run.id);
      if (!card) {
        card = run_card(run);
        cards.set(run.id, card);
        list.append(card.node);
      }
      render_card(card, run);
    }
    list.hidden = runs.length === 0;
  };
  setInterval(() => {
    for (const run of ws.get('runs')) if (run.status === 'running' && cards.has(run.id)) tick(cards.get(run.id), run);
  }, 1000);
  ws.watch('runs', render);
  render(ws.get('runs'));
}
