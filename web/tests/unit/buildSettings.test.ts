// The deployment values that the page shows come from the build settings: the
// file that the native build passes in ZORV_PAGE_SETTINGS, else the settings'
// defaults. tests/build runs this file once more with other values.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, beforeEach, expect, test, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import App from '../../src/components/App.vue'
import { effectiveLanguage } from '../../src/language'
import { installBridge, removeBridge } from './bridge'

const file = process.env.ZORV_PAGE_SETTINGS ?? join(__dirname, '..', '..', '..', 'cmake', 'deployment.json')
const settings = JSON.parse(readFileSync(file, 'utf8')) as Record<string, string>
const host = new URL(settings.ZORV_LINK_WEBSITE).host

let wrapper: VueWrapper | undefined
const byId = (id: string) => wrapper!.find(`[data-testid="${id}"]`)
const tick = () => vi.advanceTimersByTimeAsync(0)

beforeEach(() => {
  vi.useFakeTimers()
  effectiveLanguage.value = 'zh'
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeBridge()
  vi.useRealTimers()
})

test('the brand dialog shows the build settings: links, group, slogan, and the site host in the failure text', async () => {
  installBridge({
    device_action: () => [],
    open_brand_link: () => {
      throw '无法打开浏览器，请稍后重试'
    },
  })
  wrapper = mount(App, { attachTo: document.body })
  await tick()
  if (settings.ZORV_VERSION) expect(byId('version').text()).toBe(`v${settings.ZORV_VERSION}`)
  await byId('brand-button').trigger('click')
  const links = { website: 'ZORV_LINK_WEBSITE', download: 'ZORV_LINK_DOWNLOAD', community: 'ZORV_LINK_COMMUNITY', docs: 'ZORV_LINK_DOCS' }
  for (const [target, name] of Object.entries(links)) {
    expect(byId(`brand-link-${target}`).attributes('href'), target).toBe(settings[name])
  }
  const dialog = () => wrapper!.find('.brand-resources').text()
  expect(dialog()).toContain(settings.ZORV_SLOGAN_ZH)
  expect(dialog()).toContain(`官方 QQ 群：${settings.ZORV_COMMUNITY_GROUP}`)

  await byId('brand-link-website').trigger('click')
  await tick()
  expect(byId('brand-error').text()).toBe(`未能打开浏览器，请通过官网 ${host} 查看下载和交流群。`)

  effectiveLanguage.value = 'en'
  await tick()
  expect(dialog()).toContain(settings.ZORV_SLOGAN_EN)
  expect(dialog()).toContain(`Official QQ group: ${settings.ZORV_COMMUNITY_GROUP}`)
  expect(byId('brand-error').text()).toBe(`Could not open your browser. Visit ${host} for downloads and community links.`)
})
