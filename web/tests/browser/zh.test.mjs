// The page in Chinese: the start page file, the browser preview and the
// simulated desktop, with their screenshots.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { defineDesktopSuite, definePreviewSuite, defineStyleSuite, useServer, web } from './harness.mjs'

useServer()

test('the start page holds exactly the elements the program expects', () => {
  const html = readFileSync(join(web, 'dist', 'index.html'), 'utf8')
  assert.match(html, /^<!doctype html>\s*<html lang="zh-CN">/i)
  // the two assets are named by their content hashes
  const tags = [...html.matchAll(/<(meta|link|title|script|div)\b[^>]*>/g)].map((m) =>
    m[0].replace(/\/assets\/index-[\w-]{8}\.(js|css)"/, '/assets/index-HASH.$1"'),
  )
  assert.deepEqual(tags, [
    '<meta charset="UTF-8" />',
    '<meta name="viewport" content="width=device-width, initial-scale=1.0" />',
    '<meta name="color-scheme" content="light" />',
    '<link rel="icon" type="image/png" href="/icon.png" />',
    '<title>',
    '<script type="module" crossorigin src="/assets/index-HASH.js">',
    '<link rel="stylesheet" crossorigin href="/assets/index-HASH.css">',
    '<div id="app">',
  ])
  assert.match(html, /<title>ZORV助手<\/title>/)
  assert.match(html, /<body>\s*<div id="app"><\/div>\s*<\/body>/)
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, 'no inline script')
  assert.doesNotMatch(html, /<style|style=/, 'no inline style')
})

definePreviewSuite('zh', 'zh-CN')
defineDesktopSuite('zh', 'zh-CN')
defineStyleSuite()
