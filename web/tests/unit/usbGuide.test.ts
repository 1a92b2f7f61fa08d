import { afterEach, describe, expect, test } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import UsbGuide from '../../src/components/UsbGuide.vue'
import { effectiveLanguage } from '../../src/language'
import { flush } from './bridge'

let wrapper: VueWrapper | undefined
afterEach(() => {
  wrapper?.unmount()
  effectiveLanguage.value = 'zh'
})

const byId = (id: string) => wrapper!.find(`[data-testid="${id}"]`)

describe('UsbGuide', () => {
  test.each([
    [[], '还未发现手机。'],
    [['device', 'unauthorized'], '检测到手机但尚未授权'],
    [['unauthorized', 'device'], '检测到手机但尚未授权'],
    [['device', 'offline'], '手机离线'],
    [['no_permissions', 'device'], '电脑缺少 USB 访问权限'],
    [['device'], '手机已连接。'],
  ])('statuses %j show the hint starting %j', (statuses, hint) => {
    wrapper = mount(UsbGuide, { props: { statuses } })
    expect(byId('usb-hint').find('p').text().startsWith(hint)).toBe(true)
  })

  test('steps move within 1 to 4 and a brand change keeps the step', async () => {
    wrapper = mount(UsbGuide, { props: { statuses: [] }, attachTo: document.body })
    expect(byId('usb-previous').attributes('disabled')).toBeDefined()
    await byId('usb-step-3').trigger('click')
    expect(byId('usb-step-detail').find('strong').text()).toBe('3. 开启 USB 调试')
    expect(byId('usb-step-detail').find('p').text()).toBe(
      '设置 → 更多设置 → 开发者选项 → USB 调试。 按手机提示确认。无需开启 OEM 解锁或解锁引导程序。',
    )
    expect(byId('usb-step-3').attributes('aria-current')).toBe('step')
    await wrapper.find('#usb-brand').trigger('click')
    await flush()
    document.getElementById('usb-brand-options-2')!.click()
    await flush()
    expect(byId('usb-step-detail').find('strong').text()).toBe('3. 开启 USB 调试')
    expect(byId('usb-step-detail').find('p').text()).toContain('纯血鸿蒙主系统不支持本助手的 Android ADB 连接。')
    await byId('usb-next').trigger('click')
    expect(byId('usb-next').attributes('disabled')).toBeDefined()
  })

  test('the English step 2 for Pixel joins the two English pieces', async () => {
    effectiveLanguage.value = 'en'
    wrapper = mount(UsbGuide, { props: { statuses: [] }, attachTo: document.body })
    await wrapper.find('#usb-brand').trigger('click')
    await flush()
    document.getElementById('usb-brand-options-1')!.click()
    await flush()
    await byId('usb-step-2').trigger('click')
    expect(byId('usb-step-detail').find('p').text()).toBe(
      'Settings → About phone → Build number. Tap it seven times. Continue after the developer-mode confirmation. If it is already enabled, go to the next step.',
    )
    expect(wrapper.find('#usb-brand').text()).toContain('Pixel / Stock Android')
  })

  test('type-ahead matches the labels as given: p finds Pixel', async () => {
    effectiveLanguage.value = 'en'
    wrapper = mount(UsbGuide, { props: { statuses: [] }, attachTo: document.body })
    const trigger = wrapper.find('#usb-brand').element
    trigger.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', bubbles: true, cancelable: true }))
    await flush()
    expect(trigger.getAttribute('aria-activedescendant')).toBe('usb-brand-options-1')
  })
})
