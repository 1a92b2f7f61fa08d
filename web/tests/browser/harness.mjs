// Shared parts of the browser tests: the page served on 127.0.0.1 under the
// program's policy, Debian's chromium, the screens of the browser preview and
// the suites that each test file runs for its language.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { cjkLines, launch, visibleTexts } from './browser.mjs'
import { serveDist } from './server.mjs'
import { assetFile, builtAssets } from '../../scripts/built-page.mjs'

export const here = dirname(fileURLToPath(import.meta.url))
export const web = join(here, '..', '..')
const shots = join(web, '..', 'build', 'screenshots')
const fakeDesktop = readFileSync(join(here, 'fake-desktop.js'), 'utf8')
export const SIZES = [
  [1120, 800],
  [800, 680],
]
export const LANGUAGES = [
  ['zh', 'zh-CN'],
  ['en', 'en-US'],
]

function iconFile() {
  for (const name of ['icon.png', '128x128@2x.png', '128x128.png']) {
    const file = join(web, '..', 'icons', name)
    if (existsSync(file)) return file
  }
  return undefined
}

let server
export function useServer() {
  before(async () => {
    assert.ok(existsSync(join(web, 'dist', 'index.html')), 'the page is built first')
    mkdirSync(shots, { recursive: true })
    server = await serveDist(join(web, 'dist'), iconFile())
  })
  after(async () => server?.close())
}

// Notes CSP violations in the page, so that a test can assert there are none.
const WATCH_POLICY = `window.__CSP_VIOLATIONS__ = [];
document.addEventListener('securitypolicyviolation', (e) => window.__CSP_VIOLATIONS__.push(e.violatedDirective + ' ' + e.blockedURI));`

export async function newPage(browser, { desktop = false } = {}) {
  const page = await browser.context.newPage()
  const errors = []
  page.on('pageerror', (error) => errors.push(error.message))
  await page.addInitScript(WATCH_POLICY)
  if (desktop) await page.addInitScript(fakeDesktop)
  return { page, errors }
}

export async function load(page) {
  await page.goto(`${server.url}/`)
  await page.waitForSelector('.app-shell')
}

export async function openPage(browser, options) {
  const opened = await newPage(browser, options)
  await load(opened.page)
  return opened
}

// Whether the element's box lies inside the viewport and inside the visible
// part of every scrolling area around it; else its box and that part.
async function inView(page, testid) {
  return page.getByTestId(testid).evaluate((element) => {
    const r = element.getBoundingClientRect()
    const v = { top: 0, left: 0, bottom: innerHeight, right: innerWidth }
    for (let p = element.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p)
      if (/auto|scroll|hidden|clip/.test(`${s.overflowX} ${s.overflowY}`)) {
        const c = p.getBoundingClientRect()
        v.top = Math.max(v.top, c.top)
        v.left = Math.max(v.left, c.left)
        v.bottom = Math.min(v.bottom, c.bottom)
        v.right = Math.min(v.right, c.right)
      }
    }
    const inside = r.top >= v.top - 0.5 && r.bottom <= v.bottom + 0.5 && r.left >= v.left - 0.5 && r.right <= v.right + 0.5
    return inside || JSON.stringify({ box: [r.left, r.top, r.right, r.bottom], visible: v })
  })
}

const focusedTestid = (page) => page.evaluate(() => document.activeElement?.dataset?.testid ?? document.activeElement?.tagName)

async function violations(page) {
  return page.evaluate(() => window.__CSP_VIOLATIONS__)
}

async function shot(page, name, width, height) {
  await page.setViewportSize({ width, height })
  await page.waitForTimeout(50)
  await page.screenshot({ path: join(shots, `${name}-${width}x${height}.png`) })
}

// The screens of the browser preview, each reached from the start page.
export const PREVIEW_SCREENS = [
  ['usb', async () => {}],
  ['usb-find', async (page) => page.getByTestId('refresh-devices').click()],
  ['usb-brand-list', async (page) => page.locator('#usb-brand').click()],
  ['usb-step-3-huawei', async (page) => {
    await page.getByTestId('usb-step-3').click()
    await page.locator('#usb-brand').click()
    await page.locator('[role=option]').nth(2).click()
    await page.locator('.usb-guide details summary').click()
  }],
  ['wireless', async (page) => page.getByTestId('mode-wireless').click()],
  ['wireless-manual', async (page) => {
    await page.getByTestId('mode-wireless').click()
    await page.getByTestId('manual-toggle').click()
    await page.getByTestId('find-devices').click()
  }],
  ['wireless-paired', async (page) => {
    await page.getByTestId('mode-wireless').click()
    await page.getByTestId('already-paired').click()
  }],
  ['help', async (page) => page.getByTestId('help-button').click()],
  ['brand', async (page) => page.getByTestId('brand-button').click()],
  ['feedback', async (page) => {
    await page.getByTestId('feedback-open').click()
    await page.getByTestId('feedback-attach').check()
    await page.getByTestId('feedback-description').fill('The phone is not listed')
  }],
  ['update', async (page) => page.getByTestId('update-open').click()],
]

export function definePreviewSuite(language, locale) {
  describe(`browser preview (${language})`, () => {
    let browser
    before(async () => {
      browser = await launch({ locale })
    })
    after(async () => browser?.close())

    test('boots in the browser language and makes no native call', async () => {
      const { page, errors } = await openPage(browser)
      assert.equal(await page.getAttribute('html', 'lang'), language === 'en' ? 'en' : 'zh-CN')
      assert.equal(await page.title(), 'ZORV助手')
      await page.getByTestId('refresh-devices').click()
      const banner = await page.getByTestId('error-banner').innerText()
      assert.match(
        banner,
        language === 'en'
          ? /This is a browser preview\. Connect a real phone in the ZORV Assistant desktop app\./
          : /当前为浏览器界面预览。请在 ZORV助手桌面应用中连接真实手机。/,
      )
      assert.equal(await page.getByTestId('preview-notice').count(), 1)
      assert.deepEqual(errors, [])
      await page.close()
    })

    test('a chosen language survives a reload; the title stays Chinese', async () => {
      const { page } = await openPage(browser)
      const other = language === 'en' ? 'zh' : 'en'
      await page.getByTestId(`language-${other}`).click()
      assert.equal(await page.getAttribute('html', 'lang'), other === 'en' ? 'en' : 'zh-CN')
      await load(page)
      assert.equal(await page.getAttribute('html', 'lang'), other === 'en' ? 'en' : 'zh-CN')
      assert.equal(await page.getByTestId(`language-${other}`).getAttribute('aria-pressed'), 'true')
      assert.equal(await page.title(), 'ZORV助手')
      await page.getByTestId('language-system').click()
      assert.equal(await page.getAttribute('html', 'lang'), language === 'en' ? 'en' : 'zh-CN')
      await page.close()
    })

    test('screenshots of the connection step and the dialogs', async () => {
      const { page, errors } = await newPage(browser)
      for (const [name, reach] of [0, 4, 7, 8, 9, 10].map((i) => PREVIEW_SCREENS[i])) {
        for (const [width, height] of SIZES) {
          await page.setViewportSize({ width, height })
          await load(page)
          await reach(page)
          await shot(page, `preview-${name}-${language}`, width, height)
        }
      }
      assert.deepEqual(errors, [])
      assert.deepEqual(await violations(page), [])
      await page.close()
    })

  })
}

// The desktop paths with a simulated program behind the bridge.
export function defineDesktopSuite(language, locale) {
  describe(`simulated desktop (${language})`, () => {
    let browser
    before(async () => {
      browser = await launch({ locale })
    })
    after(async () => browser?.close())

    test('errors outside components are reported by name only, under the policy', async () => {
      const { page } = await openPage(browser, { desktop: true })
      await page.evaluate(() => {
        setTimeout(() => {
          throw new Error('timer')
        })
        Promise.reject(new Error('nobody handles this'))
      })
      await page.waitForTimeout(200)
      const reports = await page.evaluate(() =>
        window.__ZORV_CALLS__.filter(([name]) => name === 'report_ui_event').map(([, args]) => args),
      )
      const names = reports.map((args) => args.event)
      assert.ok(names.includes('frontend_error'), names.join())
      assert.ok(names.includes('frontend_rejection'), names.join())
      for (const args of reports) assert.deepEqual(Object.keys(args), ['event'])
      assert.deepEqual(await violations(page), [])
      // the policy is in force: the page itself cannot reach an address
      await page.evaluate(() => fetch('http://127.0.0.1:9/').catch(() => undefined))
      assert.match((await violations(page)).join(), /connect-src/)
      await page.close()
    })

    test('lists the phone, opens it, applies every item and shows the counter', async () => {
      const { page, errors } = await openPage(browser, { desktop: true })
      await page.getByTestId('device-row').waitFor()
      for (const [width, height] of SIZES) await shot(page, `desktop-step1-usb-${language}`, width, height)
      await page.setViewportSize({ width: 1120, height: 800 })
      await page.getByTestId('device-row').click()
      await page.getByTestId('setup-panel').waitFor()
      // the pressed row went with step 1: the focus is on the checklist
      assert.equal(await focusedTestid(page), 'setup-panel')
      if (language === 'en') assert.deepEqual(cjkLines(await visibleTexts(page)), [], 'step 2 before applying')
      for (const [width, height] of SIZES) await shot(page, `desktop-step2-${language}`, width, height)
      await page.setViewportSize({ width: 1120, height: 800 })
      await page.getByTestId('setup-consent').check()
      await page.getByTestId('setup-apply-all').click()
      await page.getByTestId('setup-message').waitFor()
      // below the list, the result is brought into view and takes the focus
      // from the apply button, which stays disabled
      assert.equal(await inView(page, 'setup-message'), true)
      assert.equal(await focusedTestid(page), 'setup-message')
      const counter = await page.getByTestId('setup-counter').innerText()
      assert.equal(counter, language === 'en' ? '3 / 3 automatic items done' : '3 / 3 自动项已完成')
      if (language === 'en') assert.deepEqual(cjkLines(await visibleTexts(page)), [], 'step 2 after applying')
      for (const [width, height] of SIZES) await shot(page, `desktop-step2-applied-${language}`, width, height)
      const actions = await page.evaluate(() =>
        window.__ZORV_CALLS__.filter(([name]) => name === 'device_action').map(([, args]) => args.request.action),
      )
      assert.deepEqual(
        actions.filter((action) => action === 'setup_item').length,
        3,
        'one setup_item per automatic item',
      )
      assert.deepEqual(errors, [])
      await page.close()
    })
  })
}

export function defineEnglishTextSuite() {
  describe('English texts', () => {
    let browser
    before(async () => {
      browser = await launch({ locale: 'en-US' })
    })
    after(async () => browser?.close())

    test('every English screen is free of Chinese apart from "中文"', async () => {
      const { page, errors } = await newPage(browser)
      for (const [name, reach] of PREVIEW_SCREENS) {
        for (const [width, height] of SIZES) {
          await page.setViewportSize({ width, height })
          await load(page)
          await reach(page)
          assert.deepEqual(cjkLines(await visibleTexts(page)), [], `screen ${name} at ${width}x${height}`)
        }
      }
      assert.deepEqual(errors, [])
      await page.close()
    })

    test('every brand of the USB guide reads in English at every step', async () => {
      const { page } = await openPage(browser)
      for (let brand = 0; brand < 4; brand += 1) {
        await page.locator('#usb-brand').click()
        await page.locator('[role=option]').nth(brand).click()
        for (let step = 1; step <= 4; step += 1) {
          await page.getByTestId(`usb-step-${step}`).click()
          assert.deepEqual(cjkLines(await visibleTexts(page)), [], `brand ${brand} step ${step}`)
        }
      }
      await page.close()
    })
  })
}

// Selectors that name a class of the drop-down, the feedback dialog or the
// update dialog: those components keep their rules to their own elements.
const COMPONENT_CLASS = /\.(app-select|feedback-|update-)/

export function defineStyleSuite() {
  describe('stylesheet', () => {
    test('the drop-down and the two dialogs have scoped rules, and nothing is !important', () => {
      const dist = join(web, 'dist')
      const css = readFileSync(assetFile(dist, builtAssets(dist).stylesheet), 'utf8')
      const selectors = [...css.matchAll(/([^{}]+)\{/g)]
        .map((match) => match[1].trim())
        .filter((selector) => !selector.startsWith('@'))
        .flatMap((list) => list.split(','))
      const named = selectors.filter((selector) => COMPONENT_CLASS.test(selector))
      for (const name of ['.app-select-options', '.feedback-modal', '.update-notes']) {
        assert.ok(named.some((selector) => selector.includes(name)), `a rule for ${name}`)
      }
      assert.deepEqual(named.filter((selector) => !/\[data-v-[0-9a-f]+\]/.test(selector)), [])
      assert.deepEqual(css.match(/[^{};]*!important/g) ?? [], [])
    })

    test('the scoped rules reach their elements; the update notes are 12 px', async () => {
      const browser = await launch({ locale: 'zh-CN' })
      try {
        const { page, errors } = await openPage(browser, { desktop: true })
        const style = (testid, ...names) =>
          page.locator(testid).first().evaluate((element, names) => {
            const computed = getComputedStyle(element)
            return Object.fromEntries(names.map((name) => [name, computed.getPropertyValue(name)]))
          }, names)
        // the drop-down's list is placed under <body>, outside the component's root
        await page.locator('#usb-brand').click()
        assert.deepEqual(await style('.app-select-options', 'position', 'z-index', 'max-height'), {
          position: 'fixed',
          'z-index': '1000',
          'max-height': '280px',
        })
        await page.keyboard.press('Escape')
        await page.getByTestId('device-row').click()
        assert.deepEqual(await style('[data-testid=setup-panel]', 'padding-top', 'padding-left'), {
          'padding-top': '0px',
          'padding-left': '0px',
        })
        await page.evaluate(() => {
          window.__ZORV_UPDATE_RECORD__ = { rid: 7, current_version: '0.1.4', version: '1.2.3', body: '修复连接问题\n改进检测', raw_json: {} }
        })
        await page.getByTestId('update-open').click()
        await page.getByTestId('update-notes').waitFor()
        assert.deepEqual(await style('[data-testid=update-notes]', 'font-size', 'max-height', 'white-space'), {
          'font-size': '12px',
          'max-height': '300px',
          'white-space': 'pre-wrap',
        })
        assert.equal((await style('[data-testid=update-status]', 'font-size'))['font-size'], '13px')
        await page.getByTestId('update-later').click()
        await page.getByTestId('feedback-open').click()
        assert.equal((await style('.feedback-privacy', 'font-size'))['font-size'], '12px')
        assert.deepEqual(await style('[data-testid=feedback-description]', 'font-size', 'resize'), {
          'font-size': '14px',
          resize: 'vertical',
        })
        assert.deepEqual(errors, [])
        await page.close()
      } finally {
        await browser.close()
      }
    })
  })
}
