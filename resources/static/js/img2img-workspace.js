// The AI image workspace: image generation and editing through the
// administration server's image-generation service. It mounts its panels into
// the stage and the options panel once its routes are served; until then it
// only reports itself as not available, and the rest of the page is unaffected.

export const workspace = {
  available: false,
};

export function init_img2img_workspace() {
  return workspace;
}
