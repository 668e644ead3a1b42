// The workspace's results: files of the local result store, shown in the
// gallery newest first. The server keeps the files but no list of them, so
// the page remembers which results it made (per account, in localStorage)
// with what they belong to: the request, its prompt, and the main image the
// result can be compared with. A remembered result whose file is gone drops
// out as soon as its thumbnail fails to load.
import { api } from './api.js';
import * as store from './state.js';
import * as ws from './img2img-state.js';

const KEY_PREFIX = 'lumidrel.img2img.results:';
const KEPT_RESULTS = 200;

export function result_url(filename) {
  return `/api/img2img/local-results/${encodeURIComponent(filename)}`;
}

export function thumb_url(filename) {
  return `${result_url(filename)}?thumb=1`;
}

function storage_key() {
  const account = store.get('account');
  return account ? KEY_PREFIX + account : null;
}

function save() {
  const key = storage_key();
  if (key) ws.write_stored(localStorage, key, ws.get('results').slice(0, KEPT_RESULTS));
}

// The account's remembered results, when one is signed in.
export function load_results() {
  const key = storage_key();
  const list = key ? ws.read_stored(localStorage, key, []) : [];
  const results = Array.isArray(list) ? list.filter((entry) => entry && typeof entry.filename === 'string' && entry.filename) : [];
  const selected = ws.get('selected_result');
  ws.set({ results, selected_result: results.some((entry) => entry.filename === selected) ? selected : results[0]?.filename ?? null });
}

// entries: [{filename, request_id, index, prompt, main_url}], newest last
// within one request; they go to the front of the gallery.
export function add_results(entries) {
  if (!entries.length) return;
  const stamped = entries.map((entry) => ({ ...entry, created_at: Date.now() }));
  const names = new Set(stamped.map((entry) => entry.filename));
  ws.set({ results: [...stamped, ...ws.get('results').filter((entry) => !names.has(entry.filename))] });
  save();
}

export function forget_result(filename) {
  const results = ws.get('results');
  const index = results.findIndex((entry) => entry.filename === filename);
  if (index < 0) return;
  const rest = results.filter((entry) => entry.filename !== filename);
  let selected = ws.get('selected_result');
  if (selected === filename) selected = (rest[index] || rest[index - 1] || null)?.filename ?? null;
  ws.set({ results: rest, selected_result: selected });
  save();
}

// Deletes the stored file (and its thumbnails); the gallery forgets it.
// A file that is already gone is forgotten as well.
export async function delete_result(filename) {
  try {
    await api.delete(result_url(filename));
  } catch (err) {
    if (err.status !== 404 || err.is_missing_route) throw err;
  }
  forget_result(filename);
}

export function results_of(request_id) {
  return ws.get('results').filter((entry) => entry.request_id === request_id);
}
