// Every Chinese text written in the page's sources reads in English without
// Chinese: a text that misses its table key by one character shows up here.
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, expect, test } from 'vitest'
import { effectiveLanguage } from '../../src/language'
import { translate } from '../../src/translate'

const SRC = join(__dirname, '..', '..', 'src')
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/
// The table and translate() hold Chinese that is looked up, not shown;
// "中文" is shown untranslated.
const SKIP_FILES = new Set(['texts.ts', 'translate.ts'])
const UNTRANSLATED = new Set(['中文'])

function sourceFiles(): string[] {
  const files: string[] = []
  for (const entry of readdirSync(SRC, { recursive: true }) as string[]) {
    if (/\.(ts|vue)$/.test(entry) && !SKIP_FILES.has(entry.split('/').pop()!)) files.push(join(SRC, entry))
  }
  return files
}

function chineseLiterals(text: string): string[] {
  const found: string[] = []
  const patterns = [/'([^'\n\\]*)'/g, /"([^"'(\n\\]*)"/g, /`([^`\\$\n]*)`/g]
  for (const pattern of patterns) {
    for (const match of text.matchAll(pattern)) {
      if (CJK.test(match[1])) found.push(match[1])
    }
  }
  return found
}

beforeAll(() => {
  effectiveLanguage.value = 'en'
})
afterAll(() => {
  effectiveLanguage.value = 'zh'
})

test('every Chinese literal of the sources translates to English', () => {
  const untranslated: string[] = []
  let count = 0
  for (const file of sourceFiles()) {
    for (const literal of chineseLiterals(readFileSync(file, 'utf8'))) {
      count += 1
      if (UNTRANSLATED.has(literal)) continue
      const english = translate(literal)
      if (CJK.test(english)) untranslated.push(`${file.slice(SRC.length + 1)}: ${literal} → ${english}`)
    }
  }
  expect(count).toBeGreaterThan(200)
  expect(untranslated).toEqual([])
})
