// What the stage offers around a result: the format, quality and name it is
// saved under (remembered for the next time), the choice among a card's
// results when it has more than one, and the failure of the selected card
// in our words with its details and a retry.
import { $, el } from './dom.js';
import { failure_view } from './errors.js';
import { rerun_item } from './options.js';
import * as store from './state.js';
import { settings_text } from './processing.js';
import { update_item } from './tray.js';

const OUTPUT_KEY = 'lumidrel.output';
const FORMATS = [['png', 'PNG'], ['jpeg', 'JPEG'], ['webp', 'WEBP']];
const QUALITIES = [100, 95, 92, 90, 85, 80, 70, 60];
const EXTENSIONS = { png: '.png', jpeg: '.jpg', webp: '.webp' };

export function read_output() {
  let saved = {};
  try {
    saved = JSON.parse(localStorage.getItem(OUTPUT_KEY) || '{}') || {};
  } catch {
    saved = {};
  }
  const format = EXTENSIONS[saved.format] ? saved.format : 'png';
  const quality = QUALITIES.includes(Number(saved.quality)) ? Number(saved.quality) : 92;
  return { format, quality };
}

function write_output(choice) {
  try {
    localStorage.setItem(OUTPUT_KEY, JSON.stringify(choice));
  } catch {
    // Storage off: the choice holds for this page only.
  }
}

function selected_item() {
  return store.get('items').find((entry) => entry.id === store.get('selected_item')) || null;
}

function result_of(item) {
  return (item.results || []).find((entry) => entry.url === item.result_url) || null;
}

// The tool's name without its note ("超清放大（优先使用）" -> "超清放大"),
// fit for a file name.
function tool_word(tool) {
  const name = store.get('tools')?.[tool]?.name || '';
  return name.replace(/[（(][^）)]*[）)]/g, '').replace(/[\\/:*?"<>|\s]+/g, '-').replace(/^-+|-+$/g, '');
}

// "4x" from the two pictures' widths when both are known, else the options'
// own words ("6K"), else the tool's factor.
function scale_word(item, result) {
  const before = $('#viewer-image');
  const after = $('#viewer-result');
  if (item.url && before.naturalWidth && !after.hidden && after.naturalWidth && after.getAttribute('src') === item.result_url) {
    const ratio = Math.round((after.naturalWidth / before.naturalWidth) * 10) / 10;
    if (ratio > 0 && ratio !== 1) return `${ratio}x`;
  }
  const words = settings_text(result?.tool, result?.options).split(' · ')[0] || '';
  if (words) return words.replace('×', 'x').replace(/\s+/g, '');
  const scale = Number(store.get('tools')?.[result?.tool]?.scale);
  return scale >= 2 ? `${scale}x` : '';
}

// The name a result is saved under: the source's name, the tool and the
// scale ("photo_超清放大_4x.png").
export function result_name(item, format) {
  const result = result_of(item);
  const base = String(item.name || '').replace(/\.[A-Za-z0-9]{1,5}$/, '') || '结果';
  const parts = [base, tool_word(result?.tool ?? item.run?.tool), scale_word(item, result)].filter(Boolean);
  return `${parts.join('_')}${EXTENSIONS[format]}`;
}

function render_download() {
  const item = selected_item();
  if (!item?.result_url) return;
  const { format, quality } = read_output();
  const stored = item.result_filename || item.result_url.split('/').pop();
  const name = result_name(item, format);
  const query = new URLSearchParams({ name, format });
  if (format !== 'png') query.set('quality', String(quality));
  const link = $('#result-download');
  link.href = `/api/download/${encodeURIComponent(stored)}?${query}`;
  link.setAttribute('download', name);
  link.title = `下载为 ${name}`;
  $('#result-quality').hidden = format === 'png';
}

function output_controls() {
  const { format, quality } = read_output();
  const format_box = el('select', { class: 'input select output-select', id: 'result-format', 'aria-label': '保存格式', title: '保存格式' },
    FORMATS.map(([value, text]) => el('option', { value, text, selected: value === format })));
  const quality_box = el('select', { class: 'input select output-select', id: 'result-quality', 'aria-label': '保存质量', title: '保存质量（JPEG、WEBP）' },
    QUALITIES.map((value) => el('option', { value: String(value), text: `质量 ${value}`, selected: value === quality })));
  const changed = () => {
    write_output({ format: format_box.value, quality: Number(quality_box.value) });
    render_download();
  };
  format_box.addEventListener('change', changed);
  quality_box.addEventListener('change', changed);
  return [format_box, quality_box];
}

// The strip under the stage toolbar: the card's results to choose from, and
// its failure with details and a retry.
function render_strip() {
  const strip = $('#stage-strip');
  const item = selected_item();
  const parts = [];
  if (item && (item.results || []).length > 1) {
    const tools = store.get('tools') || {};
    const chips = item.results.map((entry, index) => {
      const label = [tools[entry.tool]?.name?.replace(/[（(][^）)]*[）)]/g, '') || `结果 ${index + 1}`, settings_text(entry.tool, entry.options)]
        .filter(Boolean).join(' · ');
      const chip = el('button', {
        type: 'button', class: 'result-chip', role: 'radio', 'aria-checked': entry.url === item.result_url ? 'true' : 'false', text: label,
      });
      chip.addEventListener('click', () => update_item(item.id, { result_url: entry.url, result_filename: entry.filename }));
      return chip;
    });
    parts.push(el('div', { class: 'result-chips', role: 'radiogroup', 'aria-label': '这张图片的结果' },
      el('span', { class: 'muted small-text', text: '结果：' }), chips));
  }
  if (item && item.status === 'failed' && item.message && (item.url || item.result_url)) {
    const retry = item.run && item.filename
      ? el('button', { type: 'button', class: 'secondary-button small', id: 'stage-retry', text: '重试' }) : null;
    retry?.addEventListener('click', () => rerun_item(item));
    if (retry) retry.disabled = store.get('busy');
    parts.push(el('div', { class: 'stage-failure', role: 'alert' },
      failure_view({ message: item.message, diag_id: item.diag_id }, { tool: item.run?.tool }), retry));
  }
  const look = JSON.stringify([item?.id, item?.results?.map((entry) => entry.url), item?.result_url, item?.status, item?.message,
    item?.diag_id, store.get('busy')]);
  if (strip.dataset.look === look) return;
  strip.dataset.look = look;
  strip.replaceChildren(...parts);
  strip.hidden = !parts.length;
}

export function init_results() {
  const actions = $('#result-actions');
  actions.prepend(...output_controls());
  const strip = el('div', { class: 'stage-strip', id: 'stage-strip', hidden: true });
  $('#stage .stage-toolbar').after(strip);
  const render = () => {
    render_download();
    render_strip();
  };
  store.watch(['items', 'selected_item', 'tools', 'busy'], render);
  // The scale in the name is read from the pictures once they are loaded.
  for (const id of ['#viewer-image', '#viewer-result']) $(id).addEventListener('load', render_download);
  render();
}
