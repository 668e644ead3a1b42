// The state of the RH AI生图 view, kept apart from the page's shared state:
// nothing outside the view reacts to it. Same rules as state.js.
import { create_store } from './state.js';

export const gen = create_store({
  active: false,       // the view is the tool on screen
  main: null,          // {item_id, name, url}: a picture of the tray (url once stored)
  mask_painted: false,
  references: [],      // [{id, name, file, url}] with a local preview URL each
  running: null,       // {count, started_at, canceling} while a generation runs
  progress: null,      // the account's process record meanwhile
  cards: [],           // result cards, see rh-gen-results.js
  selected: null,      // index of the card on the stage
  view: 'main',        // the stage shows 'main' (image and mask) or 'result'
  stage_src: null,     // what the result view shows: {after, before}
  history: { status: 'idle', rows: [] },
});
