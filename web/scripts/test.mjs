// The page's test command: builds the page, runs the component tests and the
// browser tests, then prints the size of the page script as a figure.
import { spawnSync } from 'node:child_process'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { brotliCompressSync, constants } from 'node:zlib'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { assetFile, builtAssets } from './built-page.mjs'

const web = join(dirname(fileURLToPath(import.meta.url)), '..')
const bin = (name) => join(web, 'node_modules', '.bin', name)

function run(label, command, args) {
  console.log(`--- ${label}`)
  const result = spawnSync(command, args, { cwd: web, stdio: 'inherit' })
  const ok = result.status === 0
  if (!ok) console.log(`--- ${label} FAILED`)
  return ok
}

const results = []
const built = run('page build', bin('vite'), ['build', '--logLevel', 'warn'])
results.push(built)
results.push(run('type check', bin('vue-tsc'), ['--noEmit', '-p', 'tsconfig.json']))
results.push(run('component tests', bin('vitest'), ['run']))
if (built) results.push(run('browser tests', process.execPath, ['--test', '--test-reporter=spec', 'tests/browser/']))

if (built) {
  const dist = join(web, 'dist')
  const script = readFileSync(assetFile(dist, builtAssets(dist).script))
  const compressed = brotliCompressSync(script, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: script.length },
  })
  const grouped = (n) => n.toLocaleString('en-US')
  const figure = `figure page script: ${grouped(script.length)} bytes plain, ${grouped(compressed.length)} bytes Brotli`
  console.log(figure)
  // scripts/test prints build/figures/*.txt with the other figures
  const figures = join(web, '..', 'build', 'figures')
  mkdirSync(figures, { recursive: true })
  writeFileSync(join(figures, 'page-script.txt'), figure + '\n')
}

process.exit(results.every(Boolean) ? 0 : 1)
