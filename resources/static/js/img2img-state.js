// The image workspace's own state, kept apart from the page's shared state:
// nothing outside the workspace reacts to it. Same rules as state.js: one
// object, changed only through set(), which tells the listeners of each
// changed key.

import { create_store } from './state.js';

const state = {
  active: false,          // the workspace is the tool on screen
  config_status: 'idle',  // 'idle', 'loading', 'ready' or 'error'
  config_error: null,     // the failure of the last configuration read (an ApiError)
  config_version: '',
  models: [],             // normalised models, see img2img-config.js
  form: { model: '', prompt: '', ratio: '', resolution: '', count: 1, preserve_ratio: false },
  // The main image: a queue entry of the page (so it is stored by the
  // server and can be shown again after a reload) while it uploads and once
  // stored: {item_id, name, filename, url}; null when there is none.
  main: null,
  main_error: '',         // why the last chosen main image could not be used
  mask_painted: false,    // the mask editor holds a painted area
  references: [],         // [{id, name, file, url}] with a local preview URL each
  submitting: false,      // a generation is being handed over (no second one meanwhile)
  runs: [],               // generations shown with their progress, see img2img-run.js
  results: [],            // the gallery, newest first, see img2img-results.js
  archive_version: 0,     // bumped when results past the gallery's cap move to the archive
  selected_result: null,  // file name of the result on the stage
  view: 'main',           // the stage shows 'main' (image and mask) or 'result'
  history: { status: 'idle', jobs: [], error: null },
};

export const { get, set, watch } = create_store(state);

// Storage that may be switched off or full: reads give the fallback, writes
// are best effort.
export function read_stored(storage, key, fallback) {
  try {
    const text = storage.getItem(key);
    return text === null ? fallback : JSON.parse(text);
  } catch {
    return fallback;
  }
}

export function write_stored(storage, key, value) {
  try {
    if (value === null || value === undefined) storage.removeItem(key);
    else storage.setItem(key, JSON.stringify(value));
  } catch {
    // storage off or full: the page works on without it
  }
}
