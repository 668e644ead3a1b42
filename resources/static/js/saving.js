// Taking results out: "保存" on the shown result and "全部保存" for every
// finished result, in the format and quality chosen beside the result. In the
// desktop window both go through the bridge's save dialogs and end with the
// saved place named in a notice; in a plain browser they are downloads. The
// desktop window also reports downloads it saved on its own (a link the page
// did not route), so every file written has its notice.
import { $, el } from './dom.js';
import { bridge_available, call_bridge, when_bridge_ready } from './bridge.js';
import { read_output } from './results.js';
import * as store from './state.js';
import { show_toast, toast_error } from './toast.js';

const EXTENSIONS = { png: '.png', jpeg: '.jpg', webp: '.webp' };
const FORBIDDEN = /[<>:"/\\|?*\u0000-\u001f]/g;

function output_options(extra = {}) {
  const { format, quality } = read_output();
  return { ...extra, format, quality };
}

// The finished results of the queue, as the export takes them.
function finished_results() {
  return store.get('items')
    .filter((item) => item.result_url)
    .map((item) => ({
      filename: item.result_filename || item.result_url.split('/').pop(),
      original_name: item.name || '',
    }));
}

// The export's names in a browser, by the desktop export's rules: the source
// name's stem, "_高清结果", a counter from 2 on a name taken, the chosen
// format's extension.
function export_names(results, format) {
  const taken = new Set();
  return results.map(({ original_name }) => {
    let stem = String(original_name).split(/[\\/]/).pop().trim();
    const dot = stem.lastIndexOf('.');
    if (dot > 0 && dot < stem.length - 1) stem = stem.slice(0, dot);
    stem = stem.trim().replace(FORBIDDEN, '_').replace(/^[ .]+|[ .]+$/g, '') || '处理结果';
    stem += '_高清结果';
    const extension = EXTENSIONS[format];
    let name = `${stem}${extension}`;
    for (let n = 2; taken.has(name.toLowerCase()); n += 1) name = `${stem}_${n}${extension}`;
    taken.add(name.toLowerCase());
    return name;
  });
}

function download(href, name) {
  const link = el('a', { href, download: name, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
}

async function save_shown_result(event) {
  if (!bridge_available('save_file')) return;  // the browser's own download
  event.preventDefault();
  const link = event.currentTarget;
  const url = new URL(link.href, location.href);
  const stored = decodeURIComponent(url.pathname.split('/').pop());
  try {
    const path = await call_bridge('save_file', stored, output_options({ name: link.getAttribute('download') || '' }));
    if (path) show_toast({ kind: 'success', text: `已保存到 ${path}` });
  } catch (err) {
    toast_error(err);
  }
}

async function save_all() {
  const results = finished_results();
  if (!results.length) return;
  const button = $('#save-all');
  button.disabled = true;
  try {
    if (bridge_available('save_batch_files')) {
      const reply = await call_bridge('save_batch_files', results, output_options());
      if (reply?.canceled) return;
      if (!reply?.success) {
        show_toast({ kind: 'error', text: reply?.error || '保存失败' });
        return;
      }
      const skipped = reply.skipped ? `，${reply.skipped} 张已不存在，未保存` : '';
      show_toast({ kind: 'success', text: `已保存 ${reply.count} 张到 ${reply.directory}${skipped}` });
      return;
    }
    const { format, quality } = read_output();
    const names = export_names(results, format);
    results.forEach(({ filename }, index) => {
      const query = new URLSearchParams({ name: names[index], format });
      if (format !== 'png') query.set('quality', String(quality));
      download(`/api/download/${encodeURIComponent(filename)}?${query}`, names[index]);
    });
    show_toast({ kind: 'success', text: `已开始下载 ${results.length} 张结果图` });
  } catch (err) {
    toast_error(err);
  } finally {
    render_save_all();
  }
}

function render_save_all() {
  const button = $('#save-all');
  const count = finished_results().length;
  button.disabled = !count;
  button.title = count ? `保存全部 ${count} 张结果图` : '队列里还没有完成的结果';
}

export function init_saving() {
  const save_all_button = el('button', { type: 'button', class: 'ghost-button small', id: 'save-all', text: '全部保存', disabled: true });
  save_all_button.addEventListener('click', save_all);
  $('#queue-clear').before(save_all_button);
  store.watch('items', render_save_all);
  render_save_all();

  $('#result-download').addEventListener('click', save_shown_result);
  when_bridge_ready().then((ready) => {
    if (!ready || !bridge_available('save_file')) return;
    const link = $('#result-download');
    link.setAttribute('aria-label', '保存结果');
    const label = link.querySelector('.hide-narrow');
    if (label) label.textContent = '保存';
  });

  window.addEventListener('native-saved', (event) => {
    show_toast({ kind: 'success', text: `已保存到 ${event.detail?.path || ''}` });
  });
  window.addEventListener('native-save-failed', (event) => {
    show_toast({ kind: 'error', text: `保存失败：${event.detail?.error || ''}` });
  });
}
