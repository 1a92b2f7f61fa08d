// A static server for the built page on 127.0.0.1, used by the browser tests.
// It sends the start page under the same content security policy as the
// program: the page script allowed by its SHA-256 digest, no network access.
import { createHash } from 'node:crypto'
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { readFileSync } from 'node:fs'
import { extname, join, normalize, resolve } from 'node:path'
import { assetFile, builtAssets } from '../../scripts/built-page.mjs'

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
}

// A 1×1 transparent PNG, served as the logo when icons/ has none yet.
const BLANK_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=',
  'base64',
)

export function policyFor(scriptBytes) {
  const digest = createHash('sha256').update(scriptBytes).digest('base64')
  return [
    "default-src 'self'",
    `script-src 'self' 'sha256-${digest}'`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "connect-src 'none'",
    "object-src 'none'",
    "frame-src 'none'",
  ].join('; ')
}

/** Serves `root`; /icon.png falls back to `iconFile`, then to a blank image. */
export function serveDist(root, iconFile) {
  const base = resolve(root)
  const policy = policyFor(readFileSync(assetFile(base, builtAssets(base).script)))
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname)
    const relative = path === '/' ? 'index.html' : normalize(path).replace(/^[/\\]+/, '')
    const file = resolve(join(base, relative))
    const candidates = file.startsWith(base + '/') ? [file] : []
    if (path === '/icon.png' && iconFile) candidates.push(iconFile)
    for (const candidate of candidates) {
      try {
        const body = await readFile(candidate)
        const headers = { 'content-type': TYPES[extname(candidate)] ?? 'application/octet-stream' }
        if (extname(candidate) === '.html') headers['content-security-policy'] = policy
        response.writeHead(200, headers)
        response.end(body)
        return
      } catch {
        // try the next one
      }
    }
    if (path === '/icon.png') {
      response.writeHead(200, { 'content-type': 'image/png' })
      response.end(BLANK_PNG)
      return
    }
    response.writeHead(404, { 'content-type': 'text/plain' })
    response.end('not found')
  })
  return new Promise((resolveServer) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      resolveServer({ url: `http://127.0.0.1:${port}`, close: () => new Promise((done) => server.close(done)) })
    })
  })
}
