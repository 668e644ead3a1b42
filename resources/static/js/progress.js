// Progress display for any long task: a bar with the percentage when the
// server gives one (0..100), an indeterminate bar when it gives -1, the
// server's stage message, and the seconds elapsed since the task started.
import { el } from './dom.js';

export function create_progress(root) {
  const message = el('span', { class: 'progress-message' });
  const percent = el('span', { class: 'progress-percent' });
  const fill = el('div', { class: 'progress-fill' });
  const track = el('div', { class: 'progress-track', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }, fill);
  const elapsed = el('span', { class: 'progress-elapsed' });
  root.replaceChildren(el('div', { class: 'progress-head' }, message, percent), track, elapsed);

  let started_at = 0;
  let timer = 0;

  const tick = () => {
    const seconds = Math.max(0, Math.floor((Date.now() - started_at) / 1000));
    elapsed.textContent = `已用时 ${seconds} 秒`;
  };

  return {
    start(text = '准备中…') {
      started_at = Date.now();
      root.hidden = false;
      this.update({ percent: -1, message: text });
      tick();
      clearInterval(timer);
      timer = setInterval(tick, 1000);
    },
    update({ percent = -1, message: text } = {}) {
      const indeterminate = !(Number.isFinite(percent) && percent >= 0);
      track.classList.toggle('indeterminate', indeterminate);
      if (indeterminate) {
        fill.style.width = '';
        track.removeAttribute('aria-valuenow');
        percent_text('');
      } else {
        const value = Math.min(100, percent);
        fill.style.width = `${value}%`;
        track.setAttribute('aria-valuenow', String(value));
        percent_text(`${value.toFixed(1)}%`);
      }
      if (text !== undefined) message.textContent = text;
    },
    stop({ hide = true } = {}) {
      clearInterval(timer);
      timer = 0;
      if (hide) root.hidden = true;
    },
  };

  function percent_text(text) { percent.textContent = text; }
}
