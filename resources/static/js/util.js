// Small helpers the page's modules share that have nothing to do with the
// document: ids for requests, waiting, and answers that arrive out of order.

// 32 hex digits from the browser's cryptographic generator: an id the server
// can tell one request (a batch, a generation) apart by, even across reloads.
export function random_id() {
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

// Resolves after ms. With a signal, rejects with an AbortError as soon as the
// signal is aborted (at once when it already is), so a poll loop stops
// waiting the moment its work is cancelled.
export function sleep(ms, signal = null) {
  return new Promise((resolve, reject) => {
    if (!signal) {
      setTimeout(resolve, ms);
      return;
    }
    const cancelled = () => new DOMException('已取消', 'AbortError');
    if (signal.aborted) {
      reject(cancelled());
      return;
    }
    const stop = () => {
      clearTimeout(timer);
      reject(cancelled());
    };
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', stop);
      resolve();
    }, ms);
    signal.addEventListener('abort', stop, { once: true });
  });
}

// Latest request wins: for a view that asks again before an earlier answer
// came back, only the newest answer may be shown. Each begin() starts a
// request and answers still_latest(), true until begin() is called again.
//
//   const begin = latest_wins();
//   const still_latest = begin();
//   const reply = await api.get(...);
//   if (!still_latest()) return;
export function latest_wins() {
  let newest = 0;
  return function begin() {
    const mine = ++newest;
    return () => mine === newest;
  };
}
