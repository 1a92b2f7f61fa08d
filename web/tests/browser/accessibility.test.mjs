// An axe-core audit (WCAG 2 A and AA) of every screen the browser tests
// reach: the preview's screens and dialogs, and the simulated desktop's device
// list, details and checklist before and after applying, in both languages at
// both window sizes. A serious or critical violation fails the test, except a
// contrast finding on one of the product palette's colours listed below.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createRequire } from 'node:module'
import { launch } from './browser.mjs'
import { LANGUAGES, PREVIEW_SCREENS, SIZES, load, newPage, useServer, web } from './harness.mjs'

const { source: AXE_SOURCE } = createRequire(`${web}/package.json`)('axe-core')

// The product palette's colours that measure below 4.5:1 on the surface the
// palette puts them on: [text colour, background, the elements that carry
// them]. A contrast finding is let through only for this colour on this
// background inside these elements.
const PALETTE_EXCEPTIONS = [
  ['#227fb5', '#ffffff', '.text-button'], // text buttons
  ['#227fb5', '#f7fafc', '.text-button'], // text buttons in the discovery box
  ['#227fb5', '#f0f9ff', '.text-button'], // text buttons on the guide panel
  ['#ffffff', '#1687cf', '.primary, .stepper li.active .step-number'], // primary buttons, active step
  ['#187fbb', '#ffffff', '.stepper li.active, .stepper li.done'], // active and done steps
  ['#177fbd', '#ffffff', '.segmented .selected'], // selected mode
  ['#738999', '#ffffff', 'p'], // paragraphs
  ['#738999', '#f0f9ff', 'p'], // paragraphs on the guide panel
  ['#738999', '#f5f9fc', 'p'], // paragraphs in the next-step and log attachment boxes
  ['#738999', '#f7fafc', 'p'], // the empty device list
  ['#748b9b', '#ffffff', 'small'], // small text
  ['#748b9b', '#f7fafc', 'small'], // small text in a device row
  ['#57768d', '#f0f9ff', 'label'], // form labels on the guide panel
  ['#3c91c0', '#f0f9ff', '.eyebrow'], // the guide panel's label
  ['#8b9da9', '#ffffff', 'footer'], // footer
  ['#728694', '#f0f4f7', '.badge'], // header badge
  ['#6b8192', '#f4f8fb', '.preview-notice'], // browser preview notice
  ['#3e8d77', '#e0f2ed', '.status-tag'], // read-result tag of the device details
  ['#25834e', '#e5f5eb', '.complete .setup-number'], // complete checklist item number
  ['#187fae', '#f5fbff', '.brand-resources a'], // resource links
  ['#718b9d', '#ffffff', '.feedback-count'], // feedback character counter
  ['#387aa4', '#edf7fd', '.message'], // info banner, the checklist's result once it is in view
]

const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa']

/**
 * The serious and critical findings of axe on the page as it is now, one line
 * each. axe leaves text on a gradient and one-character text (the step numbers)
 * undecided; those are measured here, against every stop of the gradient.
 */
async function audit(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE)
  return page.evaluate(
    async ({ tags, exceptions }) => {
      const { violations, incomplete } = await window.axe.run(document, {
        runOnly: { type: 'tag', values: tags },
        resultTypes: ['violations', 'incomplete'],
        elementRef: true,
      })
      const channels = (text) => (text.match(/[\d.]+/g) ?? []).map(Number)
      const hex = ([r, g, b]) => '#' + [r, g, b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('')
      const luminance = (rgb) => {
        const [r, g, b] = rgb.map((v) => {
          const c = v / 255
          return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
        })
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
      }
      const ratio = (a, b) => {
        const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
        return (hi + 0.05) / (lo + 0.05)
      }
      // the text colour against the worst stop of the nearest gradient behind it
      const onGradient = (element) => {
        let holder = element
        while (holder && !getComputedStyle(holder).backgroundImage.includes('gradient')) holder = holder.parentElement
        if (!holder) return undefined
        const stops = [...getComputedStyle(holder).backgroundImage.matchAll(/rgba?\([^)]*\)/g)].map((m) => channels(m[0]))
        const [r, g, b, a = 1] = channels(getComputedStyle(element).color)
        let worst
        for (const stop of stops) {
          const fg = [r, g, b].map((v, i) => v * a + stop[i] * (1 - a))
          const measured = ratio(fg, stop)
          if (!worst || measured < worst.contrastRatio) worst = { fgColor: hex(fg), bgColor: hex(stop), contrastRatio: measured }
        }
        return worst
      }
      const excepted = (element, data) =>
        exceptions.some(
          ([colour, background, within]) =>
            data.fgColor === colour && data.bgColor === background && element.closest(within) !== null,
        )
      const findings = []
      const note = (rule, impact, node, detail) =>
        findings.push(`${rule} (${impact}) ${node.target.join(' ')}: ${detail.replace(/\s+/g, ' ')}`)
      for (const violation of violations) {
        if (violation.impact !== 'serious' && violation.impact !== 'critical') continue
        for (const node of violation.nodes) {
          const data = node.any.find((check) => check.id === 'color-contrast')?.data
          if (violation.id === 'color-contrast' && data && excepted(node.element, data)) continue
          note(violation.id, violation.impact, node, node.failureSummary)
        }
      }
      for (const node of incomplete.find((result) => result.id === 'color-contrast')?.nodes ?? []) {
        let data = node.any.find((check) => check.id === 'color-contrast')?.data
        if (data?.messageKey === 'bgGradient') data = { ...data, ...onGradient(node.element) }
        if (!data?.fgColor || !data.contrastRatio) continue
        const expected = parseFloat(data.expectedContrastRatio)
        if (data.contrastRatio >= expected || excepted(node.element, data)) continue
        note('color-contrast', 'serious', node, `contrast ${data.contrastRatio.toFixed(2)} of ${data.fgColor} on ${data.bgColor}, expected ${expected}:1`)
      }
      return findings
    },
    { tags: TAGS, exceptions: PALETTE_EXCEPTIONS },
  )
}

// The desktop screens, reached in order on one page with the simulated program.
const DESKTOP_SCREENS = [
  ['device list', async (page) => page.getByTestId('device-row').waitFor()],
  ['details and checklist', async (page) => {
    await page.getByTestId('device-row').click()
    await page.getByTestId('setup-panel').waitFor()
  }],
  ['checklist applied', async (page) => {
    await page.getByTestId('setup-consent').check()
    await page.getByTestId('setup-apply-all').click()
    await page.getByTestId('setup-message').waitFor()
  }],
]

useServer()

// the two languages at once, each in its own browser
describe('accessibility', { concurrency: true }, () => {
  for (const [language, locale] of LANGUAGES) {
    describe(`accessibility (${language})`, () => {
      let browser
      before(async () => {
        browser = await launch({ locale })
      })
      after(async () => browser?.close())

      test('the preview screens and dialogs have no serious finding', async () => {
        const { page, errors } = await newPage(browser)
        const findings = []
        for (const [name, reach] of PREVIEW_SCREENS) {
          for (const [width, height] of SIZES) {
            await page.setViewportSize({ width, height })
            await load(page)
            await reach(page)
            for (const finding of await audit(page)) findings.push(`${name} ${width}x${height}: ${finding}`)
          }
        }
        assert.deepEqual(findings, [], findings.join('\n'))
        assert.deepEqual(errors, [])
        await page.close()
      })

      test('the desktop screens from the device list to the applied checklist have no serious finding', async () => {
        const findings = []
        for (const [width, height] of SIZES) {
          const { page, errors } = await newPage(browser, { desktop: true })
          await page.setViewportSize({ width, height })
          await load(page)
          for (const [name, reach] of DESKTOP_SCREENS) {
            await reach(page)
            for (const finding of await audit(page)) findings.push(`${name} ${width}x${height}: ${finding}`)
          }
          assert.deepEqual(errors, [])
          await page.close()
        }
        assert.deepEqual(findings, [], findings.join('\n'))
      })
    })
  }
})
