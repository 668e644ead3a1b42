// The models of the image-generation service, from GET /api/img2img/config.
//
// The configuration object the administration server hands out (relayed
// unchanged by the local route) has this shape; only config_version is fixed
// by the service protocol, the rest is agreed between this page and the
// server:
//
//   {
//     "success": true,
//     "config_version": "v7",
//     "models": [
//       {
//         "id": "image-pro",             model name sent with every request (required)
//         "name": "图像专业版",           shown in the picker (defaults to id)
//         "model_config_id": "cfg-12",   sent along with the model ("" when absent)
//         "resolutions": ["1K", "2K", "4K"],
//         "ratios": ["1:1", "3:4", "4:3", "16:9", "9:16"],
//         "max_count": 4,                pictures per request, at least 1
//         "supports_mask": true,         takes a painted mask with the main image
//         "supports_references": true,   takes reference images
//         "max_references": 3            at most this many (0 when unsupported)
//       }
//     ]
//   }
//
// The page keeps the last configuration and its version in localStorage and
// asks with known_version: an unchanged configuration is answered with
// {success, unchanged: true, config_version} and the kept copy stays in use.
// It asks again before every submission, so a model changed on the server is
// noticed before the server refuses the request.
import { api } from './api.js';
import * as ws from './img2img-state.js';

const CACHE_KEY = 'lumidrel.img2img.config';

function text(value, fallback = '') {
  return typeof value === 'string' && value.trim() ? value.trim() : fallback;
}

function whole(value, fallback, min) {
  const number = Number(value);
  return Number.isFinite(number) ? Math.max(min, Math.floor(number)) : fallback;
}

function text_list(value, fallback) {
  const list = Array.isArray(value) ? value.map((entry) => text(String(entry ?? ''))).filter(Boolean) : [];
  return list.length ? [...new Set(list)] : fallback;
}

// A model entry as the page uses it; null for an entry without an id.
export function normalize_model(entry) {
  if (!entry || typeof entry !== 'object') return null;
  const id = text(entry.id);
  if (!id) return null;
  const supports_references = entry.supports_references === true;
  return {
    id,
    name: text(entry.name, id),
    model_config_id: text(entry.model_config_id),
    resolutions: text_list(entry.resolutions, ['2K']),
    ratios: text_list(entry.ratios, ['1:1']),
    max_count: whole(entry.max_count, 1, 1),
    supports_mask: entry.supports_mask === true,
    supports_references,
    max_references: supports_references ? whole(entry.max_references, 1, 0) : 0,
  };
}

export function normalize_config(config) {
  const models = Array.isArray(config?.models) ? config.models.map(normalize_model).filter(Boolean) : [];
  const seen = new Set();
  return models.filter((model) => !seen.has(model.id) && seen.add(model.id));
}

function read_cache() {
  const cached = ws.read_stored(localStorage, CACHE_KEY, null);
  if (!cached || typeof cached.config_version !== 'string' || !cached.config_version) return null;
  return cached;
}

// Asks the server (with the kept version when there is one) and answers
// {version, models, changed}: changed is true when the version differs from
// the one the page had. Failures are the server's, as ApiError.
export async function fetch_config({ signal } = {}) {
  const cached = read_cache();
  const known = cached ? cached.config_version : '';
  const path = known ? `/api/img2img/config?known_version=${encodeURIComponent(known)}` : '/api/img2img/config';
  let reply = await api.get(path, { signal });
  if (reply.unchanged && !cached) reply = await api.get('/api/img2img/config', { signal });
  if (reply.unchanged) {
    return { version: known, models: normalize_config(cached.config), changed: false };
  }
  const version = typeof reply.config_version === 'string' ? reply.config_version : String(reply.config_version ?? '');
  ws.write_stored(localStorage, CACHE_KEY, { config_version: version, config: reply });
  return { version, models: normalize_config(reply), changed: version !== known };
}

// Loads the configuration into the workspace state; quiet == true keeps the
// models on screen while it asks (the check before a submission).
export async function load_config({ quiet = false, signal } = {}) {
  if (!quiet) ws.set({ config_status: 'loading', config_error: null });
  try {
    const { version, models, changed } = await fetch_config({ signal });
    ws.set({ config_status: 'ready', config_error: null, config_version: version, models });
    return { changed, models };
  } catch (err) {
    if (!quiet) ws.set({ config_status: 'error', config_error: err });
    throw err;
  }
}

export function model_by_id(id) {
  return ws.get('models').find((model) => model.id === id) || null;
}

// Why a request cannot go to model as it stands, or '' when it can. The form
// shows it under the run button; a submission checks it again against the
// configuration it has just asked for.
//   request: {prompt, ratio, resolution, count, preserve_ratio, has_main,
//             mask_painted, reference_count}
export function request_problem(model, request) {
  if (!model) return '请选择模型';
  if (!request.prompt.trim()) return '请输入提示词';
  if (!model.ratios.includes(request.ratio)) return '请选择画面比例';
  if (!model.resolutions.includes(request.resolution)) return '请选择分辨率';
  if (!(request.count >= 1 && request.count <= model.max_count)) return `所选模型每次最多生成 ${model.max_count} 张`;
  if (request.preserve_ratio && !request.has_main) return '保持原图比例需要先选择主图';
  if (request.mask_painted && !model.supports_mask) return '所选模型不支持遮罩，请清除遮罩或换一个模型';
  if (request.reference_count > 0 && !model.supports_references) return '所选模型不支持参考图，请移除参考图或换一个模型';
  if (request.reference_count > model.max_references) return `所选模型最多支持 ${model.max_references} 张参考图`;
  return '';
}
