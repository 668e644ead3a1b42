// The local history of generations (GET/POST/DELETE /api/img2img/history):
// one row per request, written when a generation is handed over and again at
// its final state. It lives in this computer's database, so it works
// offline; recording is bookkeeping and never interrupts a generation.
import { api } from './api.js';
import * as ws from './img2img-state.js';
import { latest_wins } from './util.js';

const FIELDS = ['request_id', 'prompt', 'model', 'model_config_id', 'resolution', 'ratio', 'count', 'preserve_ratio',
  'status', 'error_message', 'elapsed_ms', 'job_id'];

// Two generations that finish close together each read the list again: only
// the newest reading may land, or an older list could replace a newer one.
const begin_history_load = latest_wins();

export async function load_history() {
  const still_latest = begin_history_load();
  const before = ws.get('history');
  ws.set({ history: { ...before, status: 'loading', error: null } });
  try {
    const reply = await api.get('/api/img2img/history');
    if (!still_latest()) return;
    ws.set({ history: { status: 'ready', jobs: Array.isArray(reply.jobs) ? reply.jobs : [], error: null } });
  } catch (err) {
    if (!still_latest()) return;
    ws.set({ history: { status: 'error', jobs: before.jobs, error: err } });
  }
}

// fields: any of FIELDS; request_id is required. Resolves true when the row
// was written; the list is read again afterwards.
export async function record_history(fields) {
  const body = {};
  for (const key of FIELDS) if (fields[key] !== undefined && fields[key] !== null) body[key] = fields[key];
  try {
    await api.post('/api/img2img/history', body);
  } catch {
    return false;
  }
  if (ws.get('active')) load_history();
  return true;
}

export async function delete_history(request_id) {
  await api.delete(`/api/img2img/history/${encodeURIComponent(request_id)}`);
  const history = ws.get('history');
  ws.set({ history: { ...history, jobs: history.jobs.filter((job) => job.request_id !== request_id) } });
}

export async function clear_history() {
  await api.delete('/api/img2img/history');
  ws.set({ history: { status: 'ready', jobs: [], error: null } });
}
