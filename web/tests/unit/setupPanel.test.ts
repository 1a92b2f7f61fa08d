import { afterEach, describe, expect, test } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import SetupPanel from '../../src/components/SetupPanel.vue'
import type { SetupInspection } from '../../src/types'
import { deferred, flush, installBridge, removeBridge, type FakeBridge } from './bridge'
import { item, setup } from './fixtures'

let wrapper: VueWrapper | undefined
let bridge: FakeBridge

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeBridge()
})

type Reply = (request: Record<string, unknown>) => unknown

function mountPanel(initial: SetupInspection, replies: Record<string, Reply> = {}, props: Record<string, unknown> = {}) {
  bridge = installBridge({
    device_action: (args) => {
      const request = args.request as Record<string, unknown>
      const reply = replies[String(request.action)]
      return reply ? reply(request) : null
    },
  })
  wrapper = mount(SetupPanel, { props: { initial, disabled: false, connectionLost: false, ...props }, attachTo: document.body })
  return wrapper
}

const byId = (id: string) => wrapper!.find(`[data-testid="${id}"]`)
const row = (id: string) => wrapper!.find(`[data-testid="setup-item-${id}"]`)

async function applyAll() {
  await byId('setup-consent').setValue(true)
  await byId('setup-apply-all').trigger('click')
  await flush(10)
}

function setupItemRequests() {
  return bridge.requests().filter((r) => r.action === 'setup_item')
}

describe('apply all', () => {
  test('applies the applicable items in order, emits busy labels and ends done', async () => {
    const done = setup({ sdk: 33, android: '13' }, [
      item('system', { status: 'done', can_apply: false }),
      item('battery', { status: 'done', can_apply: false }),
      item('background', { status: 'done', can_apply: false }),
    ])
    const initial = setup({ sdk: 33, android: '13' }, [item('system'), item('battery'), item('background', { can_apply: false })])
    const afterSystem = setup({ sdk: 33, android: '13' }, [
      item('system', { status: 'done', can_apply: false }),
      item('battery'),
      item('background', { can_apply: false }),
    ])
    const panel = mountPanel(initial, { setup_item: (r) => (r.item === 'system' ? afterSystem : done) })
    expect(byId('setup-counter').text()).toBe('0 / 3 自动项已完成')
    await applyAll()
    expect(setupItemRequests().map((r) => [r.item, r.restore])).toEqual([
      ['system', false],
      ['battery', false],
    ])
    expect(Object.keys(setupItemRequests()[0])).toEqual(['action', 'expected', 'item', 'restore'])
    expect(panel.emitted('busy')!.map(([label]) => label)).toEqual(['一键释放限制', '解除幻影进程限制', '关闭 ZORV+ 电池优化', ''])
    expect(byId('setup-counter').text()).toBe('3 / 3 自动项已完成')
    expect(byId('setup-message').text()).toBe('可自动处理项已逐项回读。请继续完成第 4 项手机操作，再测试虚拟机。')
    expect(byId('setup-guide').exists()).toBe(true)
    expect(panel.emitted('update')).toHaveLength(2)
  })

  test('while an item is applied its row is processing and the button names it', async () => {
    const held = deferred<unknown>()
    const initial = setup({ sdk: 33, android: '13' }, [item('system'), item('battery', { can_apply: false }), item('background', { can_apply: false })])
    mountPanel(initial, { setup_item: () => held.promise })
    await byId('setup-consent').setValue(true)
    await byId('setup-apply-all').trigger('click')
    await flush()
    expect(byId('setup-apply-all').text()).toBe('正在解除幻影进程限制…')
    expect(row('system').classes()).toContain('processing')
    expect(row('system').find('.setup-status').text()).toBe('正在处理…')
    expect(wrapper!.find('section').attributes('aria-busy')).toBe('true')
    held.resolve(initial)
    await flush()
    expect(row('system').classes()).not.toContain('processing')
    expect(byId('setup-apply-all').text()).toBe('一键释放限制')
  })

  test('a rejected item that keeps the connection goes on to the next items', async () => {
    const initial = setup({ sdk: 33, android: '13' })
    mountPanel(initial, {
      setup_item: (r) => {
        if (r.item === 'system') throw { code: 'state_conflict', stage: 'validation', message: '手机或系统已变化，请重新检测' }
        return initial
      },
      inspect_setup: () => initial,
    })
    await applyAll()
    expect(setupItemRequests().map((r) => r.item)).toEqual(['system', 'battery', 'background'])
    expect(bridge.requests().filter((r) => r.action === 'inspect_setup')).toEqual([{ action: 'inspect_setup', serial: 'R58M42ABCDE' }])
    expect(row('system').find('[data-testid="setup-failure"]').text()).toBe('手机或系统已变化，请重新检测')
    expect(row('system').find('.setup-status').classes()).toContain('failed')
    expect(row('system').find('.setup-status').text()).toBe('处理未完成')
    expect(byId('setup-message').text()).toBe('部分项目未完成，请查看对应原因。已完成项目的原值记录已保留。')
    expect((byId('setup-consent').element as HTMLInputElement).checked).toBe(false)
  })

  test('a connection failure stops the run, turns the panel lost once and still re-inspects', async () => {
    const initial = setup({ sdk: 33, android: '13' })
    const panel = mountPanel(initial, {
      setup_item: (r) => {
        if (r.item === 'battery') throw { code: 'offline', stage: 'setup', message: '设备离线，请重新连接' }
        return initial
      },
      inspect_setup: () => initial,
    })
    await applyAll()
    expect(setupItemRequests().map((r) => r.item)).toEqual(['system', 'battery'])
    expect(bridge.requests().at(-1)).toEqual({ action: 'inspect_setup', serial: 'R58M42ABCDE' })
    expect(panel.emitted('invalid')).toHaveLength(1)
    expect(panel.emitted('update')).toHaveLength(2)
    expect(byId('setup-message').text()).toBe('连接中断，当前状态未确认。请重新连接后检测。')
    expect(byId('setup-counter').text()).toBe('状态未确认')
    expect(byId('setup-apply-all').exists()).toBe(false)
    expect(panel.emitted('busy')!.at(-1)).toEqual([''])
  })

  test('a busy rejection alone is not lost; a rejected follow-up inspection is', async () => {
    const initial = setup({ sdk: 33, android: '13' })
    const replies: Record<string, Reply> = {
      setup_item: (r) => {
        if (r.item === 'system') throw { code: 'busy', stage: 'validation', message: '' }
        return initial
      },
      inspect_setup: () => initial,
    }
    const panel = mountPanel(initial, replies)
    await applyAll()
    expect(row('system').find('[data-testid="setup-failure"]').text()).toBe('操作未完成，请重新检测')
    expect(setupItemRequests().map((r) => r.item)).toEqual(['system', 'battery', 'background'])
    expect(panel.emitted('invalid')).toBeUndefined()
    expect(byId('setup-counter').text()).toBe('0 / 3 自动项已完成')
    expect(byId('setup-message').text()).toBe('部分项目未完成，请查看对应原因。已完成项目的原值记录已保留。')
    replies.inspect_setup = () => {
      throw { code: 'busy', stage: 'validation', message: 'x' }
    }
    await applyAll()
    expect(setupItemRequests().map((r) => r.item)).toEqual(['system', 'battery', 'background', 'system'])
    expect(panel.emitted('invalid')).toHaveLength(1)
    expect(byId('setup-counter').text()).toBe('状态未确认')
  })

  test('needs the consent box, and an item made inapplicable by an earlier reply is skipped', async () => {
    const afterSystem = setup({ sdk: 33, android: '13' }, [
      item('system', { status: 'done', can_apply: false }),
      item('battery', { can_apply: false }),
      item('background', { can_apply: false }),
    ])
    mountPanel(setup({ sdk: 33, android: '13' }), { setup_item: () => afterSystem })
    expect(byId('setup-apply-all').attributes('disabled')).toBeDefined()
    await byId('setup-apply-all').trigger('click')
    await flush()
    expect(setupItemRequests()).toHaveLength(0)
    await applyAll()
    expect(setupItemRequests().map((r) => r.item)).toEqual(['system'])
    expect(byId('setup-message').text()).toBe('可自动处理项已逐项回读。请继续完成第 4 项手机操作，再测试虚拟机。')
  })
})

describe('restore and the other operations', () => {
  test('restores one item at once under "恢复" + title, without marking a row processing', async () => {
    const initial = setup({ sdk: 31, android: '12', strategy: 'limit' }, [
      item('system', { status: 'done', can_apply: false, can_restore: true }),
      item('battery'),
      item('background'),
    ])
    const held = deferred<unknown>()
    const panel = mountPanel(initial, { setup_item: () => held.promise })
    await row('system').find('[data-testid="setup-restore"]').trigger('click')
    await flush()
    expect(setupItemRequests()).toEqual([{ action: 'setup_item', expected: initial.inspection, item: 'system', restore: true }])
    expect(wrapper!.findAll('.processing')).toHaveLength(0)
    expect(wrapper!.findAll('.setup-status').map((badge) => badge.text())).not.toContain('正在处理…')
    held.resolve(initial)
    await flush()
    expect(panel.emitted('busy')!.map(([l]) => l)).toEqual(['恢复解除幻影进程限制', ''])
    expect(byId('setup-message').text()).toBe('该项已恢复到此电脑保存的原值，并已回读确认。')
  })

  test('a failed restore leaves the message line empty and the failure on the row', async () => {
    const initial = setup({}, [item('system'), item('battery', { can_restore: true }), item('background')])
    mountPanel(initial, {
      setup_item: () => {
        throw { code: 'backup_conflict', stage: 'validation', message: '恢复记录不可用' }
      },
      inspect_setup: () => initial,
    })
    await row('battery').find('[data-testid="setup-restore"]').trigger('click')
    await flush(10)
    expect(byId('setup-message').exists()).toBe(false)
    expect(row('battery').find('[data-testid="setup-failure"]').text()).toBe('恢复记录不可用')
  })

  test.each([
    ['setup-developer-settings', 'open_developer_settings', null, '已打开手机开发者选项。请开启「停用/停止限制子进程」，返回后点重新检测。'],
    ['setup-developer-settings', 'open_developer_settings', { code: 'x', message: '' }, '请在手机设置中手动打开开发者选项。'],
    ['setup-app-settings', 'open_app_settings', null, '已在手机打开 ZORV+ 应用信息，请在手机上继续。'],
    ['setup-app-settings', 'open_app_settings', { code: 'state_conflict', message: '未安装 ZORV+，已停止操作' }, '未安装 ZORV+，已停止操作'],
  ])('%s sends %s and reports', async (button, action, failure, message) => {
    const initial = setup()
    const panel = mountPanel(initial, {
      [action]: () => {
        if (failure) throw failure
        return null
      },
    })
    await byId('setup-guide-toggle').trigger('click')
    await byId(button).trigger('click')
    await flush()
    expect(bridge.requests()).toEqual([{ action, expected: initial.inspection }])
    expect(byId('setup-message').text()).toBe(message)
    expect(panel.emitted('invalid')).toBeUndefined()
  })

  test('the app-settings button stays disabled while the app is missing', async () => {
    mountPanel(setup({}, undefined, false))
    await byId('setup-guide-toggle').trigger('click')
    expect(byId('setup-app-settings').attributes('disabled')).toBeDefined()
  })

  test('with nothing applicable the show-steps button opens the guide', async () => {
    mountPanel(setup({}, [item('system', { can_apply: false }), item('battery', { can_apply: false }), item('background', { can_apply: false })]))
    expect(byId('setup-consent').exists()).toBe(false)
    await byId('setup-show-steps').trigger('click')
    await flush()
    expect(byId('setup-guide').exists()).toBe(true)
  })
})

describe('the result in sight and the focus', () => {
  // Which elements were scrolled into view, and how.
  function watchScrolls() {
    const scrolled: Array<[string | undefined, unknown]> = []
    const original = HTMLElement.prototype.scrollIntoView
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement, options?: unknown) {
      scrolled.push([this.dataset.testid, options])
    }
    return { scrolled, restore: () => (HTMLElement.prototype.scrollIntoView = original) }
  }
  const focused = () => (document.activeElement as HTMLElement | null)?.dataset?.testid ?? document.activeElement?.tagName

  test.each([
    ['apply all, whose button stays disabled', 'setup-apply-all'],
    ['a restore whose button goes with the item', 'setup-restore'],
    ['opening the app settings', 'setup-app-settings'],
  ])('%s: the message line comes into view and takes the focus', async (_name, button) => {
    const scrolls = watchScrolls()
    try {
      const initial = setup({ sdk: 33, android: '13' }, [item('system'), item('battery', { can_restore: true }), item('background')])
      const after = setup({ sdk: 33, android: '13' }, [item('system'), item('battery'), item('background')])
      const held = deferred<unknown>()
      mountPanel(initial, { setup_item: () => held.promise, open_app_settings: () => held.promise })
      await byId('setup-guide-toggle').trigger('click')
      if (button === 'setup-apply-all') await byId('setup-consent').setValue(true)
      const pressed = byId(button).element as HTMLButtonElement
      pressed.focus()
      await byId(button).trigger('click')
      await flush()
      // While it runs the focus waits on the panel, which is marked busy.
      expect(pressed.disabled).toBe(true)
      expect(focused()).toBe('setup-panel')
      held.resolve(after)
      await flush(10)
      expect(byId('setup-message').exists()).toBe(true)
      expect(focused()).toBe('setup-message')
      expect(scrolls.scrolled).toContainEqual(['setup-message', { block: 'nearest', inline: 'nearest' }])
    } finally {
      scrolls.restore()
    }
  })

  test('a failed restore brings the failure under its item into view and focuses it', async () => {
    const scrolls = watchScrolls()
    try {
      const initial = setup({}, [item('system'), item('battery', { can_restore: true }), item('background')])
      mountPanel(initial, {
        setup_item: () => {
          throw { code: 'backup_conflict', stage: 'validation', message: '恢复记录不可用' }
        },
        inspect_setup: () => initial,
      })
      const restore = row('battery').find('[data-testid="setup-restore"]')
      ;(restore.element as HTMLElement).focus()
      await restore.trigger('click')
      await flush(10)
      expect(focused()).toBe('setup-failure')
      expect(document.activeElement?.textContent?.trim()).toBe('恢复记录不可用')
      expect(scrolls.scrolled).toContainEqual(['setup-failure', { block: 'nearest', inline: 'nearest' }])
    } finally {
      scrolls.restore()
    }
  })

  test('a focus the person moved elsewhere meanwhile stays where it is', async () => {
    const held = deferred<unknown>()
    const initial = setup({ sdk: 33, android: '13' }, [item('system'), item('battery'), item('background')])
    mountPanel(initial, { setup_item: () => held.promise })
    await applyAllStarted()
    const toggle = byId('setup-guide-toggle').element as HTMLElement
    toggle.focus()
    held.resolve(initial)
    await flush(10)
    expect(byId('setup-message').exists()).toBe(true)
    expect(document.activeElement).toBe(toggle)
  })

  async function applyAllStarted() {
    await byId('setup-consent').setValue(true)
    await byId('setup-apply-all').trigger('click')
    await flush()
  }
})

describe('counter, lost state and tips', () => {
  test('API 37 unsupported leaves the system item out of the counter; API 30 counts it', async () => {
    mountPanel(setup({ sdk: 37, strategy: 'unsupported' }, [item('system', { status: 'unsupported', can_apply: false }), item('battery', { status: 'done' }), item('background')]))
    expect(byId('setup-counter').text()).toBe('1 / 2 自动项已完成')
    wrapper!.unmount()
    mountPanel(setup({ sdk: 30, strategy: 'unsupported' }, [item('system', { status: 'unsupported', can_apply: false }), item('battery', { status: 'done' }), item('background', { status: 'done' })]))
    expect(byId('setup-counter').text()).toBe('2 / 3 自动项已完成')
    expect(row('system').find('h3').text()).toBe('检查本机系统限制方案')
    expect(row('system').find('.setup-status').text()).toBe('暂不支持')
  })

  test('a panel created lost starts lost without invalid; a later loss emits invalid once', async () => {
    const panel = mountPanel(setup({}, [item('system', { status: 'done', can_restore: true }), item('battery'), item('background')]), {}, { connectionLost: true })
    expect(panel.emitted('invalid')).toBeUndefined()
    expect(byId('setup-counter').text()).toBe('状态未确认')
    expect(byId('setup-lost').exists()).toBe(true)
    expect(row('system').classes()).not.toContain('complete')
    expect(row('system').find('.setup-status').text()).toBe('未确认')
    expect(row('system').find('[data-testid="setup-detail"]').text()).toBe('重新检测后显示当前手机状态。')
    expect(row('system').find('[data-testid="setup-restore"]').attributes('disabled')).toBeDefined()
    expect(byId('setup-apply-all').exists()).toBe(false)
    expect(byId('setup-show-steps').exists()).toBe(false)
    await byId('setup-recheck').trigger('click')
    expect(panel.emitted('recheck')).toHaveLength(1)
    wrapper!.unmount()
    const later = mountPanel(setup())
    await later.setProps({ connectionLost: true })
    await later.setProps({ connectionLost: false })
    await later.setProps({ connectionLost: true })
    expect(later.emitted('invalid')).toHaveLength(1)
    expect(byId('setup-counter').text()).toBe('状态未确认')
  })

  test('disabled blocks every control but the guide toggle and keeps a ticked consent', async () => {
    const panel = mountPanel(setup())
    await byId('setup-consent').setValue(true)
    await panel.setProps({ disabled: true })
    await byId('setup-guide-toggle').trigger('click')
    expect(byId('setup-guide').exists()).toBe(true)
    expect(byId('setup-apply-all').attributes('disabled')).toBeDefined()
    expect(byId('setup-recheck').attributes('disabled')).toBeDefined()
    expect(byId('setup-developer-settings').attributes('disabled')).toBeDefined()
    expect((byId('setup-consent').element as HTMLInputElement).checked).toBe(true)
  })

  test.each([
    ['Redmi', '小米 / Redmi'],
    ['HONOR', '华为 / 荣耀'],
    ['OnePlus', 'OPPO / 一加 / realme'],
    ['iQOO', 'vivo / iQOO'],
    ['Google', '在应用信息中检查电池'],
    ['', '在应用信息中检查电池'],
  ])('brand %j selects the tip starting %j', async (brand, start) => {
    mountPanel(setup({ brand }))
    await byId('setup-guide-toggle').trigger('click')
    expect(byId('setup-guide').find('p').text().startsWith(start)).toBe(true)
  })

  test('the manual confirmation changes only its badge', async () => {
    mountPanel(setup())
    await byId('setup-guide-toggle').trigger('click')
    await byId('setup-manual-confirm').setValue(true)
    expect(row('manual').find('.setup-status').text()).toBe('你已确认 · 非自动检测')
    expect(bridge.invoke).not.toHaveBeenCalled()
  })
})
