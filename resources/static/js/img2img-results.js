// The workspace's results: files of the local result store, shown in the
// gallery newest first. The server keeps the files but no list of them, so
// the page remembers which results it made (per account, in localStorage)
// with what they belong to: the request, its prompt, and the main image the
// result can be compared with. A remembered result drops out only when the
// server says its file is gone (a 404): a picture that fails to load for any
// other reason (the server restarting, a 5xx, a picture too large for the
// web view to decode) stays remembered.
//
// The gallery shows the newest KEPT_RESULTS; older ones move to an archive
// (also in localStorage) and are shown with their generation in the history.
import { api, api_request } from './api.js';
import * as store from './state.js';
import * as ws from './img2img-state.js';

const KEY_PREFIX = 'lumidrel.img2img.results:';
const ARCHIVE_PREFIX = 'lumidrel.img2img.archive:';
export const KEPT_RESULTS = 200;
// The archive's own bound: only its names are kept, never the pictures.
const ARCHIVED_RESULTS = 5000;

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

function archive_key() {
  const account = store.get('account');
  return account ? ARCHIVE_PREFIX + account : null;
}

function read_list(storage_key_value) {
  const list = storage_key_value ? ws.read_stored(localStorage, storage_key_value, []) : [];
  return Array.isArray(list) ? list.filter((entry) => entry && typeof entry.filename === 'string' && entry.filename) : [];
}

// The account's results past the gallery's cap, newest first.
export function archived_results() {
  return read_list(archive_key());
}

function save() {
  const key = storage_key();
  if (!key) return;
  const results = ws.get('results');
  if (results.length > KEPT_RESULTS) {
    // The oldest leave the gallery for the archive; nothing is dropped.
    const moved = results.slice(KEPT_RESULTS);
    const names = new Set(moved.map((entry) => entry.filename));
    const archive = [...moved, ...archived_results().filter((entry) => !names.has(entry.filename))];
    ws.write_stored(localStorage, archive_key(), archive.slice(0, ARCHIVED_RESULTS));
    ws.set({ results: results.slice(0, KEPT_RESULTS) });
    ws.set({ archive_version: (ws.get('archive_version') || 0) + 1 });
  }
  ws.write_stored(localStorage, key, ws.get('results'));
}

function drop_from_archive(filename) {
  const archive = archived_results();
  if (archive.some((entry) => entry.filename === filename)) {
    ws.write_stored(localStorage, archive_key(), archive.filter((entry) => entry.filename !== filename));
    ws.set({ archive_version: (ws.get('archive_version') || 0) + 1 });
  }
}

// The account's remembered results, when one is signed in.
export function load_results() {
  const results = read_list(storage_key());
  const selected = ws.get('selected_result');
  ws.set({ results, selected_result: results.some((entry) => entry.filename === selected) ? selected : results[0]?.filename ?? null });
}

// entries: [{filename, request_id, index, prompt, main_url}], newest last
// within one request; they go to the front of the gallery.
export function add_results(entries) {
  if (!entries.length) return;
  const stamped = entries.map((entry) => ({ ...entry, created_at: Date.now() }));
  const names = new Set(stamped.map((entry) => entry.filename));
  for (const name of names) drop_from_archive(name);
  ws.set({ results: [...stamped, ...ws.get('results').filter((entry) => !names.has(entry.filename))] });
  save();
}

// Brings an archived result back to the front of the gallery.
export function restore_result(entry) {
  drop_from_archive(entry.filename);
  ws.set({ results: [entry, ...ws.get('results').filter((each) => each.filename !== entry.filename)] });
  save();
}

// A picture of the result failed to load: forgotten only when the server
// answers that the file is gone. Any other answer (or none) keeps it.
export async function check_result(filename) {
  try {
    await api_request('HEAD', result_url(filename));
  } catch (err) {
    if (err?.status === 404 && !err.is_missing_route) forget_result(filename);
  }
}

export function forget_result(filename) {
  drop_from_archive(filename);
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

export function archived_results_of(request_id) {
  return archived_results().filter((entry) => entry.request_id === request_id);
}
