// Line icons drawn as inline SVG, so the page needs no icon font or image
// files. Each icon is a list of path data on a 24-unit grid.
const SVG_NS = 'http://www.w3.org/2000/svg';

const PATHS = {
  'key': ['M15.5 7.5a3.5 3.5 0 1 1-3.2 4.9L4 20.5H2.5V18l1-1h2v-2h2l1.6-1.6a3.5 3.5 0 0 1 6.4-5.9z', 'M16 8h.01'],
  'help': ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M9.5 9.2a2.6 2.6 0 0 1 5 1c0 1.8-2.5 2.2-2.5 3.8', 'M12 17h.01'],
  'settings': ['M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M19.4 13.5a7.8 7.8 0 0 0 0-3l2-1.5-2-3.5-2.4 1a7.6 7.6 0 0 0-2.6-1.5L14 2.5h-4l-.4 2.5A7.6 7.6 0 0 0 7 6.5l-2.4-1-2 3.5 2 1.5a7.8 7.8 0 0 0 0 3l-2 1.5 2 3.5 2.4-1a7.6 7.6 0 0 0 2.6 1.5l.4 2.5h4l.4-2.5a7.6 7.6 0 0 0 2.6-1.5l2.4 1 2-3.5z'],
  'chevron-down': ['M6 9l6 6 6-6'],
  'download': ['M12 4v11', 'M7.5 10.5 12 15l4.5-4.5', 'M4 15v3.5A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5V15'],
  'external': ['M14 4h6v6', 'M20 4l-9 9', 'M18 14v4.5a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 4 18.5v-11A1.5 1.5 0 0 1 5.5 6H10'],
  'upload': ['M12 15V4', 'M7.5 8.5 12 4l4.5 4.5', 'M4 15v3.5A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5V15'],
  'plus': ['M12 5v14', 'M5 12h14'],
  'minus': ['M5 12h14'],
  'rotate-left': ['M4.5 9.5A8 8 0 1 1 6 16.5', 'M4 4.5v5h5'],
  'rotate-right': ['M19.5 9.5A8 8 0 1 0 18 16.5', 'M20 4.5v5h-5'],
  'play': ['M7 4.5v15l12-7.5z'],
  'close': ['M6 6l12 12', 'M18 6 6 18'],
  'copy': ['M9 9h10v11H9z', 'M5 15H4V4h11v1'],
  'image': ['M4 5h16v14H4z', 'M4 16l4.5-4.5 3.5 3.5 2.5-2.5L20 18', 'M15.5 9.5h.01'],
  'check': ['M5 12.5l4.5 4.5L19 7.5'],
  'alert': ['M12 3 2 20h20z', 'M12 10v4.5', 'M12 17.5h.01'],
  'info': ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 11v5.5', 'M12 7.5h.01'],
  'cloud': ['M7 18.5h10.5a4 4 0 0 0 .6-8 6 6 0 0 0-11.5 1.3A3.4 3.4 0 0 0 7 18.5z'],
  // One icon per tool of the rail, so folded to icons every tool stays distinct.
  'tool-ultra': ['M4 9V4h5', 'M20 9V4h-5', 'M4 15v5h5', 'M20 15v5h-5', 'M9.5 9.5h5v5h-5z'],
  'tool-hd': ['M4 5h16v14H4z', 'M12 16V9', 'M9 11.5 12 8.5l3 3'],
  'tool-portrait': ['M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M4.5 20.5a7.5 7.5 0 0 1 15 0'],
  'tool-old-photo': ['M4 5h16v14H4z', 'M4 16l4.5-4.5 3.5 3.5 2.5-2.5L20 18', 'M15.5 9.5h.01', 'M17 2.5l1 2'],
  'tool-illustration': ['M4 20l4-1 11-11-3-3L5 16z', 'M14 7l3 3'],
  'tool-ai-image': ['M11 3l1.8 5.2L18 10l-5.2 1.8L11 17l-1.8-5.2L4 10l5.2-1.8z', 'M18.5 15l.7 1.8 1.8.7-1.8.7-.7 1.8-.7-1.8-1.8-.7 1.8-.7z'],
  'tool-workspace': ['M4 4h7v7H4z', 'M13 4h7v7h-7z', 'M4 13h7v7H4z', 'M16.5 13.5l1 2.5 2.5 1-2.5 1-1 2.5-1-2.5-2.5-1 2.5-1z'],
  'cpu': ['M7 7h10v10H7z', 'M10 3v4M14 3v4M10 17v4M14 17v4M3 10h4M3 14h4M17 10h4M17 14h4'],
};

const TOOL_ICONS = {
  ultra_upscale: 'tool-ultra',
  hd_backup: 'tool-hd',
  portrait_hd: 'tool-portrait',
  old_photo_restore: 'tool-old-photo',
  cartoon_upscale: 'tool-illustration',
  rh_ai_image: 'tool-ai-image',
  img2img_workspace: 'tool-workspace',
};

// A tool's icon: our own line icon for the tools we know (the table's single
// characters repeat, "✦" for three tools), the table's character otherwise.
export function tool_icon(key, glyph) {
  if (TOOL_ICONS[key]) return make_icon(TOOL_ICONS[key]);
  const span = document.createElement('span');
  span.className = 'tool-glyph';
  span.textContent = glyph || '·';
  return span;
}

export function make_icon(name) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  for (const d of PATHS[name] || []) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

// Fills every placeholder element carrying data-icon="name" below root.
export function hydrate_icons(root = document) {
  for (const holder of root.querySelectorAll('[data-icon]')) {
    if (holder.firstElementChild) continue;
    holder.append(make_icon(holder.dataset.icon));
  }
}
