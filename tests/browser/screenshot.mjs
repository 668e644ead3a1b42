// Screenshots of the page for design review, not a test:
//   LUMIDREL_BUILD_DIR=build node tests/browser/screenshot.mjs OUT_DIR [WIDTHxHEIGHT ...]
// Saves, for each size (default 1400x900 and 900x600), OUT_DIR/signin-<W>x<H>.png
// (the page as it opens), OUT_DIR/workbench-<W>x<H>.png (signed in, three
// generated pictures and a refused file imported, the first one shown) and
// OUT_DIR/refused-<W>x<H>.png (the refused file shown).
import path from 'node:path';
import fs from 'node:fs/promises';
import { expect_signed_in, launch_browser, new_context, sign_in, start_server } from './program.mjs';
import { start_fake_admin } from './fake_admin.mjs';

const [out_dir = '.', ...sizes] = process.argv.slice(2);
const wanted = (sizes.length ? sizes : ['1400x900', '900x600']).map((text) => {
  const [width, height] = text.split('x').map(Number);
  return { width, height };
});

// A gradient picture drawn by the browser itself, as PNG bytes.
async function sample_png(page, width, height, hue) {
  const data_url = await page.evaluate(([w, h, base]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d');
    const grad = g.createLinearGradient(0, 0, w, h);
    grad.addColorStop(0, `hsl(${base}, 55%, 62%)`);
    grad.addColorStop(1, `hsl(${base + 60}, 45%, 28%)`);
    g.fillStyle = grad;
    g.fillRect(0, 0, w, h);
    g.fillStyle = 'rgba(255,255,255,0.85)';
    g.beginPath();
    g.arc(w * 0.68, h * 0.34, Math.min(w, h) * 0.12, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = `hsl(${base + 120}, 30%, 18%)`;
    g.beginPath();
    g.moveTo(0, h);
    g.lineTo(w * 0.35, h * 0.45);
    g.lineTo(w * 0.6, h * 0.75);
    g.lineTo(w * 0.8, h * 0.55);
    g.lineTo(w, h);
    g.fill();
    return canvas.toDataURL('image/png');
  }, [width, height, hue]);
  return Buffer.from(data_url.split(',')[1], 'base64');
}

await fs.mkdir(out_dir, { recursive: true });
// Signed in for real (against the fake administration server), so that the
// workbench shows stored images.
const fake = await start_fake_admin();
await fake.add_account('designer', 'Designer-Review-1');
const server = await start_server({ env: { ADMIN_SERVER_URL: fake.url } });
const browser = await launch_browser();
try {
  for (const viewport of wanted) {
    const context = await new_context(browser, { viewport });
    try {
      const page = await context.newPage();
      await page.goto(server.baseUrl);
      await page.waitForSelector('html[data-ready="true"]');
      await page.waitForTimeout(400);
      const size = `${viewport.width}x${viewport.height}`;
      const signin = path.join(out_dir, `signin-${size}.png`);
      await page.screenshot({ path: signin });
      console.log(signin);

      await sign_in(page, 'designer', 'Designer-Review-1');
      await expect_signed_in(page, 'designer');
      await page.setInputFiles('#file-input', [
        { name: '海边日落.png', mimeType: 'image/png', buffer: await sample_png(page, 1600, 1000, 20) },
        { name: '产品主图-白底.png', mimeType: 'image/png', buffer: await sample_png(page, 1000, 1000, 200) },
        { name: '老照片扫描件.png', mimeType: 'image/png', buffer: await sample_png(page, 900, 1200, 40) },
        { name: '动图.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') },
      ]);
      await page.waitForFunction(() => [...document.querySelectorAll('#queue-list .tray-item')]
        .every((item) => item.dataset.status !== 'uploading'));
      await page.locator('#queue-list .tray-item').first().click();
      await page.hover('#tool-list .tool:nth-child(2)');
      await page.waitForTimeout(300);
      const workbench = path.join(out_dir, `workbench-${size}.png`);
      await page.screenshot({ path: workbench });
      console.log(workbench);
      await page.locator('#queue-list .tray-item').last().click();
      const refused = path.join(out_dir, `refused-${size}.png`);
      await page.screenshot({ path: refused });
      console.log(refused);
    } finally {
      await context.close();
    }
  }
} finally {
  await browser.close();
  await server.stop();
  await fake.stop();
}
