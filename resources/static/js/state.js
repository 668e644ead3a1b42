// The page's shared state: one object, changed only through set(), which
// tells the listeners of each changed key. Features keep their own details
// and put here only what other parts of the page react to.

const state = {
  account: null,         // signed-in account name, or null
  remote_note: null,     // why the sign-in was only local (server not reached or not agreeing), or null
  tools: {},             // tool key -> {name, scale, icon, desc} from /api/tools
  tool_order: [],        // tool keys in display order
  tool: null,            // selected tool key
  run_mode: 'single',    // 'single' or 'batch'
  items: [],             // queue entries, see tray.js
  selected_item: null,   // id of the item shown on the stage
  busy: false,           // a run is in flight
  rotating: 0,           // rotations in flight
  rh_keys_version: 0,    // bumped whenever the RunningHub keys change
};

// A store over one state object: get(key); set(patch), which tells the
// listeners of each key whose value changed; watch(keys, fn), which calls
// fn(value, state) on every change of one of the keys and returns an
// unsubscribe. The image workspace keeps a store of its own.
export function create_store(state) {
  const listeners = new Map();
  return {
    get: (key) => state[key],
    set(patch) {
      const changed = [];
      for (const [key, value] of Object.entries(patch)) {
        if (state[key] !== value) {
          state[key] = value;
          changed.push(key);
        }
      }
      for (const key of changed) {
        for (const fn of listeners.get(key) || []) fn(state[key], state);
      }
    },
    watch(keys, fn) {
      for (const key of [keys].flat()) {
        if (!listeners.has(key)) listeners.set(key, new Set());
        listeners.get(key).add(fn);
      }
      return () => { for (const key of [keys].flat()) listeners.get(key)?.delete(fn); };
    },
  };
}

export const { get, set, watch } = create_store(state);
