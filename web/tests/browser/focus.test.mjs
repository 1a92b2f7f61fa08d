// Where the page moves the focus by itself, after an operation: the panel or
// result that takes it shows the keyboard focus ring when a key started the
// operation, whole, inside every clipping or scrolling area around it, and
// no ring when a mouse press started it. Dialog titles take the focus without
// a ring either way.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { launch } from './browser.mjs'
import { SIZES, openPage, useServer } from './harness.mjs'

const RING = 'solid 3px rgb(97, 183, 230)'

// The focused element's outline, and the areas that cut into it: the
// viewport and the inside of every ancestor whose overflow is not visible.
function focusRing(page) {
  return page.evaluate(() => {
    const element = document.activeElement
    const style = getComputedStyle(element)
    const name = element.dataset.testid ?? element.id
    if (style.outlineStyle === 'none') return { name, ring: 'none', cut: [] }
    const reach = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth)
    const r = element.getBoundingClientRect()
    const ring = { left: r.left - reach, top: r.top - reach, right: r.right + reach, bottom: r.bottom + reach }
    const areas = [['viewport', { left: 0, top: 0, right: innerWidth, bottom: innerHeight }]]
    for (let p = element.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p)
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue
      const b = p.getBoundingClientRect()
      const left = b.left + p.clientLeft
      const top = b.top + p.clientTop
      areas.push([p.className || p.tagName.toLowerCase(), { left, top, right: left + p.clientWidth, bottom: top + p.clientHeight }])
    }
    const cut = areas
      .filter(([, a]) => ring.left < a.left - 0.5 || ring.top < a.top - 0.5 || ring.right > a.right + 0.5 || ring.bottom > a.bottom + 0.5)
      .map(([area]) => area)
    return { name, ring: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`, cut }
  })
}

// The road from the device list to a failed restore: each step, the element
// that then has the focus. `press` starts a step by keyboard or by mouse.
const ROAD = [
  ['operation-panel', (press) => press('refresh-devices')],
  ['setup-panel', (press) => press('device-row')],
  ['setup-message', async (press) => {
    await press('setup-consent', 'Space')
    await press('setup-apply-all')
  }],
  ['setup-failure', async (press, page) => {
    await page.evaluate(() => {
      window.__ZORV_RESTORE_FAILS__ = true
    })
    await press('setup-restore')
  }],
  ['dialog-title', (press) => press('help-button')],
]

const INPUTS = {
  keyboard: (page) => async (testid, key = 'Enter') => {
    await page.getByTestId(testid).first().focus()
    await page.keyboard.press(key)
  },
  mouse: (page) => (testid) => page.getByTestId(testid).first().click(),
}

useServer()

describe('focus moved by the page', () => {
  let browser
  before(async () => {
    browser = await launch({ locale: 'zh-CN' })
  })
  after(async () => browser?.close())

  test('shows the focus ring, uncut, after a key and none after a mouse press', async () => {
    const seen = []
    const expected = []
    for (const [width, height] of SIZES) {
      for (const [input, presser] of Object.entries(INPUTS)) {
        const { page, errors } = await openPage(browser, { desktop: true })
        await page.setViewportSize({ width, height })
        await page.getByTestId('device-row').waitFor()
        const press = presser(page)
        for (const [name, step] of ROAD) {
          await step(press, page)
          await page.waitForFunction(
            (name) => [document.activeElement?.dataset.testid, document.activeElement?.id].includes(name),
            name,
            { timeout: 5000 },
          )
          const { ring, cut } = await focusRing(page)
          seen.push(`${width}x${height} ${input} ${name}: ${ring}${cut.length ? `, cut by ${cut.join(' | ')}` : ''}`)
          const shown = input === 'keyboard' && name !== 'dialog-title'
          expected.push(`${width}x${height} ${input} ${name}: ${shown ? RING : 'none'}`)
        }
        assert.deepEqual(errors, [])
        await page.close()
      }
    }
    assert.deepEqual(seen, expected)
  })
})
