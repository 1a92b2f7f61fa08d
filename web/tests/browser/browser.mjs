// Debian's chromium driven by playwright-core, with a fresh profile per launch.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export async function launch({ locale, width = 1120, height = 800 }) {
  const profile = mkdtempSync(join(tmpdir(), 'zorv-page-profile-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ARGS,
    locale,
    viewport: { width, height },
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

/** Visible texts of the page: element texts plus the placeholders and accessible names of visible elements. */
export async function visibleTexts(page) {
  return page.evaluate(() => {
    const texts = [document.body.innerText]
    for (const element of document.querySelectorAll('[placeholder], [aria-label], img[alt]')) {
      const box = element.getBoundingClientRect()
      const style = getComputedStyle(element)
      if (box.width === 0 || box.height === 0 || style.visibility === 'hidden') continue
      for (const name of ['placeholder', 'aria-label', 'alt']) {
        const value = element.getAttribute(name)
        if (value) texts.push(value)
      }
    }
    return texts.join('\n')
  })
}

// CJK ideographs, CJK symbols and punctuation, full-width forms.
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/

/** The lines of `text` that still hold a CJK character once "中文" is taken out. */
export function cjkLines(text) {
  return text
    .split('\n')
    .filter((line) => CJK.test(line.split('中文').join('')))
}
