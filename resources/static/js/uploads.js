// Bringing images into the program's store and turning stored images. Every
// chosen or dropped file goes to the server, which decides what it takes;
// its refusals are shown per file, as it words them.
import { api, ApiError } from './api.js';
import * as store from './state.js';
import { add_items, update_item } from './tray.js';
import { show_toast, toast_error } from './toast.js';

// The server takes at most this many files in one batch request.
const MAX_FILES_PER_REQUEST = 20;
const LISTED_REFUSALS = 5;

export function stored_url(filename) {
  return `/uploads/${encodeURIComponent(filename)}`;
}

function stored_fields(record) {
  return {
    status: 'pending',
    message: '',
    filename: record.filename,
    url: stored_url(record.filename),
    size: record.size,
    width: record.width,
    height: record.height,
    file: null,
  };
}

function form_with(field, items) {
  const form = new FormData();
  for (const item of items) form.append(field, item.file, item.name);
  return form;
}

// One reply entry per item: the stored record or {error}.
async function send_group(items) {
  if (items.length === 1) {
    try {
      return [await api.post('/api/upload', form_with('file', items))];
    } catch (err) {
      // A refusal of this one file; anything else concerns the request.
      if (err instanceof ApiError && err.status === 400) return [{ success: false, error: err.message }];
      throw err;
    }
  }
  const reply = await api.post('/api/upload_batch', form_with('files', items));
  const entries = Array.isArray(reply.items) ? reply.items : [];
  return items.map((_, index) => entries.find((entry) => entry.index === index) || { success: false, error: reply.error || '上传失败' });
}

// What the program takes, as the drop zone says; the server checks the
// contents of everything that passes.
const IMAGE_EXTENSIONS = new Set(['jpg', 'jpeg', 'png', 'webp', 'bmp', 'tif', 'tiff']);
const IMAGE_TYPES = new Set(['image/jpeg', 'image/png', 'image/webp', 'image/bmp', 'image/x-ms-bmp', 'image/tiff']);

export function is_supported_image(file) {
  const name = file.name || '';
  const dot = name.lastIndexOf('.');
  const extension = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  // A pasted image has no name of its own; its type says what it is.
  return IMAGE_EXTENSIONS.has(extension) || (!extension && IMAGE_TYPES.has(file.type));
}

// files: a FileList or array of File. Files of other kinds are refused at
// once with one notice and never enter the tray; the rest are added at once
// (with a local preview) and each replaced by its stored copy as the answers
// come.
export async function upload_files(files) {
  const all = Array.from(files || []);
  const list = all.filter(is_supported_image);
  const others = all.filter((file) => !is_supported_image(file));
  if (others.length) {
    const names = others.slice(0, LISTED_REFUSALS).map((file) => file.name || '未命名文件').join('、');
    const more = others.length > LISTED_REFUSALS ? ` 等 ${others.length} 个文件` : '';
    show_toast({ kind: 'warning', text: `不支持的文件类型：${names}${more}。请导入 JPG、PNG、WEBP、BMP 或 TIFF 图片` });
  }
  if (!list.length) return [];
  const items = add_items(list.map((file) => ({
    name: file.name || '剪贴板图片.png',
    size: file.size,
    file,
    url: URL.createObjectURL(file),
  })));
  for (const item of items) update_item(item.id, { status: 'uploading' });

  const refused = [];
  let request_error = null;
  for (let start = 0; start < items.length; start += MAX_FILES_PER_REQUEST) {
    const group = items.slice(start, start + MAX_FILES_PER_REQUEST);
    let answers;
    try {
      answers = await send_group(group);
    } catch (err) {
      request_error = request_error || err;
      answers = group.map(() => ({ success: false, error: err.message }));
    }
    group.forEach((item, index) => {
      const answer = answers[index];
      if (answer && answer.success) {
        URL.revokeObjectURL(item.url);
        update_item(item.id, stored_fields(answer));
      } else {
        const error = answer?.error || '上传失败';
        // Nothing of it was stored: no picture to show.
        URL.revokeObjectURL(item.url);
        update_item(item.id, { status: 'failed', message: error, file: null, url: null });
        refused.push(`${item.name}：${error}`);
      }
    });
  }
  if (request_error) {
    toast_error(request_error);
  } else if (refused.length) {
    const shown = refused.slice(0, LISTED_REFUSALS).join('；');
    const more = refused.length > LISTED_REFUSALS ? `（另有 ${refused.length - LISTED_REFUSALS} 个）` : '';
    show_toast({ kind: 'warning', text: `${refused.length} 个文件未能导入：${shown}${more}` });
  }
  return items;
}

// Stores one image without a queue entry (a picture meant for another
// feature, such as the workspace's main image): resolves to the stored
// record {filename, url, ...}, rejects with the server's refusal.
export async function store_file(file) {
  const name = file.name || '剪贴板图片.png';
  if (!is_supported_image(file)) throw new Error('只支持 JPG、PNG、WEBP、BMP 或 TIFF 图片');
  const [answer] = await send_group([{ file, name }]);
  if (!answer?.success || !answer.filename) throw new Error(answer?.error || '服务器未能保存这张图片');
  return { ...answer, url: stored_url(answer.filename) };
}

// Items added to the tray from files the desktop bridge has already stored.
export function add_stored(records) {
  return add_items(records.map((record) => ({
    name: record.original_name || record.filename,
    size: record.size,
    url: stored_url(record.filename),
    filename: record.filename,
  })));
}

const rotating = new Set();

export function is_rotating(id) {
  return rotating.has(id);
}

// Turns an item's stored image (and its result, when it has one) clockwise by
// degrees; the item then shows the rotated copies.
export async function rotate_item(id, degrees) {
  const item = store.get('items').find((entry) => entry.id === id);
  if (!item || !item.filename || rotating.has(id)) return;
  rotating.add(id);
  store.set({ rotating: rotating.size });
  try {
    const body = { original_filename: item.filename, degrees };
    if (item.result_filename) body.result_filename = item.result_filename;
    const reply = await api.post('/api/rotate_images', body);
    const patch = {
      filename: reply.original.filename,
      url: reply.original.url,
      width: reply.original.width,
      height: reply.original.height,
    };
    if (reply.result) {
      patch.result_filename = reply.result.filename;
      patch.result_url = reply.result.url;
      // The turned copy stands in for the result shown, among the card's results.
      patch.replaces = item.result_url;
    }
    update_item(id, patch);
  } catch (err) {
    toast_error(err);
  } finally {
    rotating.delete(id);
    store.set({ rotating: rotating.size });
  }
}
