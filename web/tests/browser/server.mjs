// A static server for the built page on 127.0.0.1, used by the browser tests.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize, resolve } from 'node:path'

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
}

/** Serves `root`; /icon.png falls back to `iconFile` when given. */
export function serveDist(root, iconFile) {
  const base = resolve(root)
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname)
    const relative = path === '/' ? 'index.html' : normalize(path).replace(/^[/\\]+/, '')
    const file = resolve(join(base, relative))
    const candidates = file.startsWith(base + '/') ? [file] : []
    if (path === '/icon.png' && iconFile) candidates.push(iconFile)
    for (const candidate of candidates) {
      try {
        const body = await readFile(candidate)
        response.writeHead(200, { 'content-type': TYPES[extname(candidate)] ?? 'application/octet-stream' })
        response.end(body)
        return
      } catch {
        // try the next one
      }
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
