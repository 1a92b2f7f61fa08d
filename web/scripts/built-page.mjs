// The built page's two assets, as its start page names them. Their names are
// Vite's content hashes, so a reader takes them from dist/index.html rather
// than writing them down.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'

/** The paths (from the site's root) of the page script and the stylesheet of the build in `dist`. */
export function builtAssets(dist) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8')
  const script = /<script\b[^>]*\bsrc="([^"]+)"/.exec(html)?.[1]
  const stylesheet = /<link\b[^>]*\brel="stylesheet"[^>]*\bhref="([^"]+)"/.exec(html)?.[1]
  if (!script || !stylesheet) throw new Error(`${dist}/index.html names no page script or no stylesheet`)
  return { script, stylesheet }
}

/** A built asset's file, from its path in the start page. */
export function assetFile(dist, path) {
  return join(dist, ...path.split('/').filter(Boolean))
}
