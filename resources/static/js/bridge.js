// Access to the desktop window's script bridge (clipboard import, native save
// dialogs, embedded browser windows, middle-button panning). In a plain
// browser there is no bridge: callers ask `bridge_available()` first or catch
// BridgeUnavailableError, so every feature degrades instead of breaking.
//
// The desktop shell exposes the bridge as `window.JsApi`, an object whose
// methods return promises, and announces it with a "jsapi-ready" event when it
// arrives after the page's own script.

export class BridgeUnavailableError extends Error {
  constructor(method) {
    super('当前环境不支持该操作，请在桌面程序中使用');
    this.name = 'BridgeUnavailableError';
    this.method = method;
  }
}

function bridge_object() {
  const candidate = window.JsApi;
  return candidate && typeof candidate === 'object' ? candidate : null;
}

export function bridge_available(method) {
  const bridge = bridge_object();
  if (!bridge) return false;
  return method ? typeof bridge[method] === 'function' : true;
}

// Resolves true once the bridge is there, false after timeout_ms without it.
export function when_bridge_ready(timeout_ms = 1500) {
  if (bridge_available()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const done = (value) => {
      window.removeEventListener('jsapi-ready', on_ready);
      clearTimeout(timer);
      resolve(value);
    };
    const on_ready = () => done(bridge_available());
    const timer = setTimeout(() => done(bridge_available()), timeout_ms);
    window.addEventListener('jsapi-ready', on_ready);
  });
}

export async function call_bridge(method, ...args) {
  const bridge = bridge_object();
  if (!bridge || typeof bridge[method] !== 'function') throw new BridgeUnavailableError(method);
  return await bridge[method](...args);
}

// The desktop shell reports middle-button presses anywhere on the desktop by
// calling these two page functions; the viewer registers its pan handlers.
export function on_native_pan(start, stop) {
  window._nativePanStart = start;
  window._nativePanStop = stop;
}
