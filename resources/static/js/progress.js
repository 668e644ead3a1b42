// Progress display for any long task: a bar with the percentage when the
// server gives one (0..100), an indeterminate bar when it gives -1, the
// server's stage message, and the seconds elapsed since the task started.
import { el } from './dom.js';

const TRAILING_PERCENT = /\s*\d+(?:\.\d+)?\s*%$/;

// The parts of one progress display, for a card that places them among its
// own: nodes (stage line, bar, elapsed time) in their order, show() for a
// percentage and message, show_elapsed() for the time since started_at (ms).
// An indeterminate bar carries no aria-valuenow; a determinate one the
// rounded percentage.
export function progress_parts({ label = '' } = {}) {
  const message = el('span', { class: 'progress-message' });
  const percent = el('span', { class: 'progress-percent' });
  const fill = el('div', { class: 'progress-fill' });
  const track = el('div', {
    class: 'progress-track', role: 'progressbar', 'aria-label': label || null, 'aria-valuemin': '0', 'aria-valuemax': '100',
  }, fill);
  const elapsed = el('span', { class: 'progress-elapsed' });
  const head = el('div', { class: 'progress-head' }, message, percent);
  return {
    nodes: [head, track, elapsed],
    message,
    percent,
    track,
    elapsed,
    show({ percent: value = -1, message: text } = {}) {
      const indeterminate = !(Number.isFinite(value) && value >= 0);
      track.classList.toggle('indeterminate', indeterminate);
      if (indeterminate) {
        fill.style.width = '';
        track.removeAttribute('aria-valuenow');
        percent.textContent = '';
      } else {
        const shown = Math.min(100, value);
        fill.style.width = `${shown}%`;
        track.setAttribute('aria-valuenow', String(Math.round(shown)));
        percent.textContent = `${shown.toFixed(1)}%`;
      }
      // The bar's own figure tells the share done: a message that ends with
      // it ("本地模型处理中 16%") would say it twice.
      if (text !== undefined) message.textContent = indeterminate ? text : text.replace(TRAILING_PERCENT, '');
    },
    show_elapsed(started_at) {
      const seconds = Math.max(0, Math.floor((Date.now() - started_at) / 1000));
      elapsed.textContent = `已用时 ${seconds} 秒`;
    },
  };
}

// A progress display filling root, with its own clock: start() shows it and
// starts counting, update() follows the task, stop() ends the clock.
export function create_progress(root) {
  const parts = progress_parts();
  root.replaceChildren(...parts.nodes);

  let started_at = 0;
  let timer = 0;
  const tick = () => parts.show_elapsed(started_at);

  return {
    start(text = '准备中…') {
      started_at = Date.now();
      root.hidden = false;
      this.update({ percent: -1, message: text });
      tick();
      clearInterval(timer);
      timer = setInterval(tick, 1000);
    },
    update(state = {}) {
      parts.show(state);
    },
    stop({ hide = true } = {}) {
      clearInterval(timer);
      timer = 0;
      if (hide) root.hidden = true;
    },
  };
}
