import { afterEach, beforeEach, describe, expect, onTestFinished, test, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import App from '../../src/components/App.vue'
import UpdateDialog from '../../src/components/UpdateDialog.vue'
import { effectiveLanguage } from '../../src/language'
import { deferred, installBridge, removeBridge, type FakeBridge } from './bridge'
import { item, setup, usbPhone } from './fixtures'

let wrapper: VueWrapper | undefined
let bridge: FakeBridge

const tick = () => vi.advanceTimersByTimeAsync(0)
const byId = (id: string) => wrapper!.find(`[data-testid="${id}"]`)

async function mountApp(handlers: Parameters<typeof installBridge>[0] = {}, { desktop = true } = {}) {
  bridge = installBridge({ device_action: () => [], ...handlers })
  if (!desktop) delete window.__ZORV_DESKTOP__
  wrapper = mount(App, { attachTo: document.body })
  await tick()
  return wrapper
}

function actions(): string[] {
  return bridge.requests().map((request) => String(request.action))
}

function deviceHandler(table: Record<string, (request: Record<string, unknown>) => unknown>) {
  return (args: Record<string, unknown>) => {
    const request = args.request as Record<string, unknown>
    const handler = table[String(request.action)]
    if (!handler) return []
    return handler(request)
  }
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(document, 'hasFocus').mockReturnValue(true)
  effectiveLanguage.value = 'zh'
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeBridge()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('busy rules', () => {
  test('while an operation runs, no second one starts and the language switch is disabled', async () => {
    const held = deferred<unknown>()
    await mountApp({ device_action: deviceHandler({ devices: () => held.promise }) })
    await byId('refresh-devices').trigger('click')
    await tick()
    expect(actions().filter((a) => a === 'devices')).toHaveLength(1)
    for (const value of ['system', 'zh', 'en']) {
      expect(byId(`language-${value}`).attributes('disabled')).toBeDefined()
    }
    expect(byId('mode-wireless').attributes('disabled')).toBeDefined()
    expect(byId('help-button').attributes('disabled')).toBeUndefined()
    expect(byId('feedback-open').attributes('disabled')).toBeUndefined()
    // a refused press changes nothing, not even the banners
    ;(wrapper!.vm as unknown as { $: { setupState: Record<string, unknown> } }).$.setupState.errorMessage = 'earlier'
    await tick()
    await byId('refresh-devices').trigger('click')
    await tick()
    expect(byId('error-banner').text()).toContain('earlier')
    expect(actions().filter((a) => a === 'devices')).toHaveLength(1)
    held.resolve([])
    await tick()
    expect(byId('language-en').attributes('disabled')).toBeUndefined()
  })

  test('while an update installs, operations and the language switch are refused', async () => {
    await mountApp()
    wrapper!.findComponent(UpdateDialog).vm.$emit('installing', true)
    await tick()
    expect(byId('language-zh').attributes('disabled')).toBeDefined()
    const before = actions().length
    await byId('refresh-devices').trigger('click')
    await tick()
    await vi.advanceTimersByTimeAsync(5000)
    expect(actions().length).toBe(before)
  })

  test.each([
    [{ message: '操作超时，请检查手机、网络和端口后重试', code: 'adb_timeout', stage: 'devices', retryable: true }, '操作超时，请检查手机、网络和端口后重试（adb_timeout / devices）'],
    ['Command device_action not allowed by ACL', '操作未完成，请重试或通过“反馈问题”联系我们'],
    [{ message: '', code: 'x', stage: 'y' }, '操作未完成，请重试或通过“反馈问题”联系我们'],
  ])('a failure %j shows the banner %j', async (failure, banner) => {
    await mountApp({
      device_action: deviceHandler({
        devices: () => {
          throw failure
        },
      }),
    })
    await byId('refresh-devices').trigger('click')
    await tick()
    expect(byId('error-banner').text()).toContain(banner)
    await byId('error-close').trigger('click')
    expect(byId('error-banner').exists()).toBe(false)
  })

  test('the browser preview stops every operation with its notice and calls nothing', async () => {
    await mountApp({}, { desktop: false })
    expect(byId('preview-notice').exists()).toBe(true)
    await byId('refresh-devices').trigger('click')
    await tick()
    await vi.advanceTimersByTimeAsync(65000)
    expect(byId('error-banner').text()).toContain('当前为浏览器界面预览。请在 ZORV助手桌面应用中连接真实手机。')
    expect(bridge.invoke).not.toHaveBeenCalled()
  })
})

describe('connection flows', () => {
  test('USB find with no phone asks to check the cable', async () => {
    await mountApp()
    await byId('refresh-devices').trigger('click')
    await tick()
    expect(bridge.requests().at(-1)).toEqual({ action: 'devices' })
    expect(byId('info-banner').text()).toBe('未发现 USB 设备，请检查数据线和手机调试授权。')
  })

  test.each([
    // discovered services, typed address before, pairing address after, manual field
    [[], 'typed:1', '', true],
    [[{ name: 'a', address: '10.0.0.2:4000', kind: 'pairing' }], '', '10.0.0.2:4000', false],
    [[{ name: 'a', address: '10.0.0.2:4000', kind: 'pairing' }, { name: 'b', address: '10.0.0.3:4000', kind: 'pairing' }], 'typed:1', '', false],
    [[{ name: 'a', address: '10.0.0.2:4000', kind: 'pairing' }, { name: 'b', address: '10.0.0.3:4000', kind: 'pairing' }], '10.0.0.3:4000', '10.0.0.3:4000', false],
  ])('wireless find with %j', async (services, before, after, manual) => {
    await mountApp({ device_action: deviceHandler({ discover: () => services }) })
    await byId('mode-wireless').trigger('click')
    const state = (wrapper!.vm as unknown as { $: { setupState: Record<string, unknown> } }).$.setupState
    state.pairAddress = before
    await byId('find-devices').trigger('click')
    await tick()
    expect(actions().slice(-2)).toEqual(['devices', 'discover'])
    expect(state.pairAddress).toBe(after)
    expect(state.manualAddress).toBe(manual)
    if (services.length === 0) {
      expect(byId('info-banner').text()).toBe('暂未发现设备。请保持手机配对页面打开，或手动输入地址。')
    }
  })

  test('a failed discovery opens the typed address and shows the failure', async () => {
    await mountApp({
      device_action: deviceHandler({
        discover: () => {
          throw { message: 'ADB 无响应', code: 'adb_timeout', stage: 'discover' }
        },
      }),
    })
    await byId('mode-wireless').trigger('click')
    await byId('find-devices').trigger('click')
    await tick()
    expect(byId('pairing-address').exists()).toBe(true)
    expect(byId('error-banner').text()).toContain('ADB 无响应（adb_timeout / discover）')
  })

  test('pairing sends the trimmed address and code, then offers the candidates and the error', async () => {
    await mountApp({
      device_action: deviceHandler({
        pair: () => ({
          paired: true,
          connected: false,
          candidates: [{ name: 'adb-R58', address: '192.168.1.106:40111', kind: 'connect' }],
          connection_error: { message: '无法连接，请检查网络以及连接端口', code: 'network_unreachable', stage: 'connect', retryable: true },
        }),
      }),
    })
    await byId('mode-wireless').trigger('click')
    await byId('manual-toggle').trigger('click')
    await byId('pairing-address').setValue('  192.168.1.106:37123 ')
    const code = byId('pairing-code')
    ;(code.element as HTMLInputElement).value = '12a34b5678'
    await code.trigger('input')
    expect((code.element as HTMLInputElement).value).toBe('123456')
    expect(byId('pair-submit').attributes('disabled')).toBeUndefined()
    await byId('pair-form').trigger('submit')
    await tick()
    const pair = bridge.requests().find((request) => request.action === 'pair')!
    expect(Object.entries(pair)).toEqual([
      ['action', 'pair'],
      ['address', '192.168.1.106:37123'],
      ['code', '123456'],
    ])
    expect(byId('info-banner').text()).toBe(
      '配对成功，尚未确认连接。请选择连接服务或填写无线调试主页的连接地址。 无法连接，请检查网络以及连接端口（network_unreachable）。可手动连接。',
    )
    expect(actions().at(-1)).toBe('devices')
    expect(byId('connect-form').exists()).toBe(true)
    expect(wrapper!.find('#connection-service').exists()).toBe(true)
  })

  test('a rejected pairing keeps the code and shows code and stage', async () => {
    await mountApp({
      device_action: deviceHandler({
        pair: () => {
          throw { message: '操作超时，请检查手机、网络和端口后重试', code: 'adb_timeout', stage: 'pair', retryable: true }
        },
      }),
    })
    await byId('mode-wireless').trigger('click')
    await byId('manual-toggle').trigger('click')
    await byId('pairing-address').setValue('192.168.1.106:37123')
    const code = byId('pairing-code')
    ;(code.element as HTMLInputElement).value = '654321'
    await code.trigger('input')
    await byId('pair-form').trigger('submit')
    await tick()
    expect(byId('error-banner').text()).toContain('操作超时，请检查手机、网络和端口后重试（adb_timeout / pair）')
    expect((byId('pairing-code').element as HTMLInputElement).value).toBe('654321')
    expect(byId('connect-form').exists()).toBe(false)
  })

  test('connecting sends the trimmed address and reports completion', async () => {
    await mountApp()
    await byId('mode-wireless').trigger('click')
    await byId('already-paired').trigger('click')
    await byId('connect-address').setValue(' 192.168.1.106:40111 ')
    await byId('connect-form').trigger('submit')
    await tick()
    expect(bridge.requests().slice(-2)).toEqual([{ action: 'connect', address: '192.168.1.106:40111' }, { action: 'devices' }])
    expect(byId('info-banner').text()).toBe('连接完成，请选择目标设备检查限制。')
  })

  test.each([
    ['fe80::1', '[fe80::1]:5555'],
    [' 192.168.1.106 ', '192.168.1.106:5555'],
    ['192.168.1.106:5555', '[192.168.1.106:5555]:5555'],
  ])('USB to Wi-Fi with %j sends %j and switches to wireless', async (ip, address) => {
    await mountApp({
      device_action: deviceHandler({ devices: () => [usbPhone], connection_status: () => [usbPhone], usb_wifi: (r) => r.address }),
    })
    await byId('refresh-devices').trigger('click')
    await tick()
    await byId('usb-wifi-open').trigger('click')
    await tick()
    await byId('wifi-ip').setValue(ip)
    await byId('usb-wifi-form').trigger('submit')
    await tick()
    const request = bridge.requests().find((r) => r.action === 'usb_wifi')!
    expect(Object.entries(request)).toEqual([
      ['action', 'usb_wifi'],
      ['serial', 'R58M42ABCDE'],
      ['address', address],
    ])
    expect(byId('connect-address').element).toHaveProperty('value', address)
    expect(byId('info-banner').text()).toContain('Wi-Fi ADB 已连接')
    expect(bridge.calls.filter((c) => c.name === 'report_ui_event').map((c) => c.args.event)).not.toContain('mode_wireless')
  })

  test('emulators and the other method never show; an unauthorized phone cannot be pressed', async () => {
    await mountApp({
      device_action: deviceHandler({
        devices: () => [
          { serial: 'emulator-5554', model: 'sdk', status: 'device', transport: 'emulator' },
          { serial: '10.0.0.2:5555', model: 'Mi', status: 'device', transport: 'wireless' },
          { serial: 'ABC', model: 'Redmi', status: 'unauthorized', transport: 'usb' },
        ],
      }),
    })
    await byId('refresh-devices').trigger('click')
    await tick()
    const rows = wrapper!.findAll('[data-testid="device-row"]')
    expect(rows.map((row) => row.attributes('data-serial'))).toEqual(['ABC'])
    expect(rows[0].text()).toContain('请在手机上授权')
    expect(rows[0].attributes('disabled')).toBeDefined()
  })

  test('pressing a method reports it every time, also when already selected, and clears the banners', async () => {
    await mountApp()
    await byId('refresh-devices').trigger('click')
    await tick()
    expect(byId('info-banner').exists()).toBe(true)
    await byId('mode-wireless').trigger('click')
    await byId('mode-wireless').trigger('click')
    await tick()
    expect(byId('info-banner').exists()).toBe(false)
    const modes = bridge.calls.filter((c) => c.name === 'report_ui_event' && String(c.args.event).startsWith('mode_'))
    expect(modes.map((c) => c.args.event)).toEqual(['mode_wireless', 'mode_wireless'])
  })
})

describe('connection watch and activity reports', () => {
  test('polls at once and every 5 s in USB mode, never on step 1 in wireless mode', async () => {
    await mountApp()
    const polls = () => actions().filter((a) => a === 'connection_status').length
    expect(polls()).toBe(1)
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls()).toBe(2)
    await byId('mode-wireless').trigger('click')
    await vi.advanceTimersByTimeAsync(15000)
    expect(polls()).toBe(2)
    await byId('mode-usb').trigger('click')
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls()).toBe(3)
  })

  test('a poll reply sent before an operation started is dropped', async () => {
    const poll = deferred<unknown>()
    let first = true
    await mountApp({
      device_action: deviceHandler({
        connection_status: () => (first ? ((first = false), poll.promise) : []),
        devices: () => [usbPhone],
      }),
    })
    await byId('refresh-devices').trigger('click')
    await tick()
    poll.resolve([])
    await tick()
    expect(wrapper!.findAll('[data-testid="device-row"]')).toHaveLength(1)
  })

  test('a poll reply sent before a change of method is dropped', async () => {
    const polls: Array<ReturnType<typeof deferred<unknown>>> = []
    await mountApp({
      device_action: deviceHandler({
        connection_status: () => {
          const poll = deferred<unknown>()
          polls.push(poll)
          return poll.promise
        },
      }),
    })
    polls[0].resolve([usbPhone])
    await tick()
    expect(wrapper!.findAll('[data-testid="device-row"]')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls).toHaveLength(2)
    await byId('mode-wireless').trigger('click')
    polls[1].resolve([{ ...usbPhone, status: 'offline' }])
    await tick()
    await byId('mode-usb').trigger('click')
    expect(byId('device-row').find('.status').text()).toContain('已连接')
    expect(byId('device-row').attributes('disabled')).toBeUndefined()
  })

  test('a poll reply sent before a change of step and serial is dropped', async () => {
    const polls: Array<ReturnType<typeof deferred<unknown>>> = []
    await mountApp({
      device_action: deviceHandler({
        connection_status: () => {
          const poll = deferred<unknown>()
          polls.push(poll)
          return poll.promise
        },
        devices: () => [usbPhone],
        inspect_setup: () => setup(),
      }),
    })
    polls[0].resolve([usbPhone])
    await tick()
    await byId('refresh-devices').trigger('click')
    await tick()
    await byId('device-row').trigger('click')
    await tick()
    expect(byId('step-device').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(5000)
    expect(polls).toHaveLength(2)
    await byId('change-device').trigger('click')
    polls[1].resolve([{ ...usbPhone, status: 'offline' }])
    await tick()
    const state = (wrapper!.vm as unknown as { $: { setupState: Record<string, unknown> } }).$.setupState
    expect(state.connectionLost).toBe(false)
    expect((state.deviceList as Array<{ status: string }>)[0]?.status).toBe('device')
  })

  test('ticks that fall while a poll runs are skipped', async () => {
    const poll = deferred<unknown>()
    await mountApp({ device_action: deviceHandler({ connection_status: () => poll.promise }) })
    await vi.advanceTimersByTimeAsync(15000)
    expect(actions().filter((a) => a === 'connection_status')).toHaveLength(1)
  })

  async function openPhone(statusReply: () => unknown) {
    await mountApp({
      device_action: deviceHandler({
        devices: () => [usbPhone],
        connection_status: statusReply,
        inspect_setup: () => setup(),
      }),
    })
    await byId('refresh-devices').trigger('click')
    await tick()
    await byId('device-row').trigger('click')
    await tick()
    expect(byId('status-tag').text()).toBe('本次读取成功')
  }

  test.each([
    ['lists the phone offline', () => [{ ...usbPhone, status: 'offline' }]],
    ['does not list it', () => []],
    ['is rejected', () => Promise.reject({ message: '超时', code: 'adb_timeout', stage: 'devices' })],
  ])('on step 2 a poll that %s marks the connection lost', async (_name, reply) => {
    let calls = 0
    await openPhone(() => (calls++ === 0 ? [usbPhone] : reply()))
    await vi.advanceTimersByTimeAsync(5000)
    expect(byId('status-tag').text()).toBe('连接未确认 · 请重新检测')
    expect(byId('setup-lost').exists()).toBe(true)
  })

  test('on step 1 a rejected poll changes nothing', async () => {
    await mountApp({
      device_action: deviceHandler({
        devices: () => [usbPhone],
        connection_status: () => Promise.reject({ message: 'x', code: 'adb_timeout', stage: 'devices' }),
      }),
    })
    await byId('refresh-devices').trigger('click')
    await tick()
    await vi.advanceTimersByTimeAsync(5000)
    expect(wrapper!.findAll('[data-testid="device-row"]')).toHaveLength(1)
    expect(byId('error-banner').exists()).toBe(false)
  })

  test('reports app_active at once and every 60 s only while visible and focused', async () => {
    await mountApp()
    const active = () => bridge.calls.filter((c) => c.name === 'report_ui_event' && c.args.event === 'app_active').length
    expect(active()).toBe(1)
    await vi.advanceTimersByTimeAsync(60000)
    expect(active()).toBe(2)
    vi.mocked(document.hasFocus).mockReturnValue(false)
    await vi.advanceTimersByTimeAsync(60000)
    expect(active()).toBe(2)
    vi.mocked(document.hasFocus).mockReturnValue(true)
    window.dispatchEvent(new Event('focus'))
    expect(active()).toBe(3)
    document.dispatchEvent(new Event('visibilitychange'))
    expect(active()).toBe(4)
  })

  test('opening the help reports help_open', async () => {
    await mountApp()
    await byId('help-button').trigger('click')
    await tick()
    expect(bridge.calls.filter((c) => c.name === 'report_ui_event').map((c) => c.args.event)).toContain('help_open')
    expect((byId('modal').element as HTMLDialogElement).open).toBe(true)
    expect(wrapper!.find('#dialog-title').text()).toBe('连接帮助')
  })
})

describe('brand dialog', () => {
  test('a maker link is handed to the program without navigating; a refusal shows in the dialog', async () => {
    let refuse = true
    await mountApp({
      open_brand_link: () => {
        if (refuse) throw 'no browser'
        return null
      },
    })
    await byId('brand-button').trigger('click')
    await tick()
    // notes whether the page cancelled the link's own navigation, then cancels it for the test
    const prevented: boolean[] = []
    const guard = (event: Event) => {
      prevented.push(event.defaultPrevented)
      event.preventDefault()
    }
    document.addEventListener('click', guard)
    onTestFinished(() => document.removeEventListener('click', guard))
    const click = (target: string) => byId(`brand-link-${target}`).element.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }))
    for (const target of ['website', 'download', 'community', 'docs']) click(target)
    expect(prevented).toEqual([true, true, true, true])
    await tick()
    const opened = () => bridge.calls.filter((c) => c.name === 'open_brand_link').map((c) => c.args)
    expect(opened()).toEqual([{ target: 'website' }, { target: 'download' }, { target: 'community' }, { target: 'docs' }])
    const failure = byId('modal').find('[data-testid="brand-error"]')
    expect(failure.exists()).toBe(true)
    expect(failure.attributes('role')).toBe('alert')
    expect(failure.text()).toMatch(/^未能打开浏览器，请通过官网 \S+ 查看下载和交流群。$/)
    expect(byId('error-banner').exists()).toBe(false)
    refuse = false
    click('community')
    await tick()
    expect(opened()).toHaveLength(5)
    expect(byId('brand-error').exists()).toBe(false)
  })
})

describe('device details', () => {
  async function inspect(fields: Parameters<typeof setup>[0], items?: Parameters<typeof setup>[1]) {
    await mountApp({
      device_action: deviceHandler({
        devices: () => [usbPhone],
        connection_status: () => [usbPhone],
        inspect_setup: () => setup(fields, items),
        archive_backup: (r) => ({ ...(r.expected as object), backup_status: 'none' }),
      }),
    })
    await byId('refresh-devices').trigger('click')
    await tick()
    await byId('device-row').trigger('click')
    await tick()
  }

  const detail = (id: string) => byId(`detail-${id}`).text()

  test.each([
    [{ sdk: 30, android: '11', strategy: 'unsupported', value: '' }, '不适用 Android 12+ 方案', '不适用', '此版本不套用 Android 12+ 方案'],
    [{ sdk: 31, android: '12', strategy: 'limit', value: 'null', capability: 'unconfirmed' }, '放宽进程数量上限', '系统默认（未设置）', '未确认，停止修改'],
    [{ sdk: 31, android: '12', strategy: 'limit', value: '2147483647' }, '放宽进程数量上限', '进程数量上限：2147483647', '已检测到幻影进程管理'],
    [{ sdk: 33, android: '13', strategy: 'monitor', value: 'false' }, '幻影进程监控开关', '幻影进程监控已关闭', '已检测到幻影进程管理'],
    [{ sdk: 37, android: '17', strategy: 'unsupported', value: '', capability: 'unsupported', framework_limit: 32 }, '手机开发者选项（Android 14+）', '请在手机开启并重新检测', '已检测到幻影进程管理'],
  ])('inspection %j', async (fields, method, current, capability) => {
    await inspect(fields)
    expect(detail('method')).toBe(method)
    expect(detail('current')).toBe(current)
    expect(detail('capability')).toBe(capability)
  })

  test('API 34 with the system item done reads monitoring off whatever the value', async () => {
    await inspect({ sdk: 34, value: 'true' }, [
      { id: 'system', status: 'done', detail: 'd', can_apply: false, can_restore: true },
    ])
    expect(detail('current')).toBe('幻影进程监控已关闭')
  })

  test('a framework limit is grouped and followed by " 个"; English reads processes', async () => {
    await inspect({ framework_limit: 2147483647 })
    expect(detail('limit')).toBe('2,147,483,647 个')
    effectiveLanguage.value = 'en'
    await tick()
    expect(detail('limit')).toBe('2,147,483,647 processes')
  })

  test('a probe error shows its message and code', async () => {
    await inspect({ capability_error: { message: '读取失败', code: 'adb_timeout', stage: 'inspect', retryable: true } })
    expect(detail('probe')).toBe('读取失败（adb_timeout）')
  })

  test('a conflicting record offers the archive, which archives and inspects again', async () => {
    await inspect({ backup_status: 'external_change' })
    expect(detail('record')).toBe('记录存在冲突，需归档')
    await byId('archive-open').trigger('click')
    await tick()
    await byId('archive-confirm').trigger('click')
    await tick()
    const [archive, inspectAgain] = bridge.requests().filter((r) => r.action === 'archive_backup' || r.action === 'inspect_setup').slice(-2)
    expect(archive.action).toBe('archive_backup')
    expect((archive.expected as { backup_status: string }).backup_status).toBe('external_change')
    expect(inspectAgain).toEqual({ action: 'inspect_setup', serial: 'R58M42ABCDE' })
    expect(byId('info-banner').text()).toBe('旧记录已在本机归档。下次修改将以当前配置建立新的恢复记录。')
  })

  test('no record: no archive button; changing device returns to step 1', async () => {
    await inspect({ backup_status: 'none' })
    expect(detail('record')).toBe('本机暂无可用记录')
    expect(byId('archive-open').exists()).toBe(false)
    await byId('change-device').trigger('click')
    expect(byId('step-connect').exists()).toBe(true)
  })

  test('a re-check of the same phone and an archive each mount a fresh checklist', async () => {
    const replies = [
      setup(),
      setup({ backup_status: 'external_change' }, [item('system'), item('battery', { status: 'done', can_apply: false }), item('background')]),
      setup({}, [item('system', { status: 'done', can_apply: false }), item('battery', { status: 'done', can_apply: false }), item('background')]),
    ]
    await mountApp({
      device_action: deviceHandler({
        devices: () => [usbPhone],
        connection_status: () => [usbPhone],
        inspect_setup: () => replies.shift(),
        archive_backup: (r) => ({ ...(r.expected as object), backup_status: 'none' }),
      }),
    })
    await byId('refresh-devices').trigger('click')
    await tick()
    await byId('device-row').trigger('click')
    await tick()
    const touchPanel = async () => {
      await byId('setup-guide-toggle').trigger('click')
      await byId('setup-manual-confirm').setValue(true)
      await byId('setup-consent').setValue(true)
    }
    const expectFresh = (counter: string) => {
      expect(byId('setup-counter').text()).toBe(counter)
      expect(byId('setup-guide').exists()).toBe(false)
      expect((byId('setup-consent').element as HTMLInputElement).checked).toBe(false)
      expect(byId('setup-item-manual').find('.setup-status').text()).toBe('需手机操作')
    }
    expectFresh('0 / 3 自动项已完成')
    await touchPanel()
    await byId('setup-recheck').trigger('click')
    await tick()
    expect(bridge.requests().filter((r) => r.action === 'inspect_setup').map((r) => r.serial)).toEqual(['R58M42ABCDE', 'R58M42ABCDE'])
    expectFresh('1 / 3 自动项已完成')
    await touchPanel()
    await byId('archive-open').trigger('click')
    await tick()
    await byId('archive-confirm').trigger('click')
    await tick()
    expectFresh('2 / 3 自动项已完成')
  })

  test('a failed re-check ends on step 1 with the banner', async () => {
    let count = 0
    await mountApp({
      device_action: deviceHandler({
        devices: () => [usbPhone],
        connection_status: () => [usbPhone],
        inspect_setup: () => (count++ === 0 ? setup() : Promise.reject({ message: '设备离线，请重新连接', code: 'offline', stage: 'inspect' })),
      }),
    })
    await byId('refresh-devices').trigger('click')
    await tick()
    await byId('device-row').trigger('click')
    await tick()
    await byId('recheck-phone').trigger('click')
    await tick()
    expect(byId('step-connect').exists()).toBe(true)
    expect(byId('error-banner').text()).toContain('设备离线，请重新连接（offline / inspect）')
  })
})

describe('the outcome in sight and the focus', () => {
  const focused = () => (document.activeElement as HTMLElement | null)?.dataset?.testid ?? document.activeElement?.tagName

  function watchScrolls(): string[] {
    const scrolled: string[] = []
    const original = HTMLElement.prototype.scrollIntoView
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement, options?: ScrollIntoViewOptions | boolean) {
      if (typeof options === 'object' && options.block === 'nearest') scrolled.push(String(this.dataset.testid))
    }
    onTestFinished(() => {
      HTMLElement.prototype.scrollIntoView = original
    })
    return scrolled
  }

  test.each([
    ['a read checklist', () => setup(), 'setup-panel', 'step-device'],
    [
      'a failed inspection',
      () => {
        throw { message: '手机已离线', code: 'offline', stage: 'inspect' }
      },
      'operation-panel',
      'error-banner',
    ],
  ])('a pressed phone row, then %s: the focus waits on the panel, then goes to the step shown', async (_name, reply, after, shown) => {
    const scrolled = watchScrolls()
    const held = deferred<void>()
    await mountApp({
      device_action: deviceHandler({
        devices: () => [usbPhone],
        connection_status: () => [usbPhone],
        inspect_setup: async () => {
          await held.promise
          return reply()
        },
      }),
    })
    await byId('refresh-devices').trigger('click')
    await tick()
    const pressed = byId('device-row').element as HTMLButtonElement
    pressed.focus()
    await byId('device-row').trigger('click')
    await tick()
    expect(pressed.disabled).toBe(true)
    expect(focused()).toBe('operation-panel')
    held.resolve()
    await tick()
    expect(byId(shown).exists()).toBe(true)
    expect(focused()).toBe(after)
    if (shown === 'error-banner') expect(scrolled).toContain('error-banner')
  })

  test('a pairing whose form goes leaves the focus on the panel and the banner in view', async () => {
    const scrolled = watchScrolls()
    await mountApp({
      device_action: deviceHandler({ pair: () => ({ paired: true, connected: true, candidates: [], connection_error: null }) }),
    })
    await byId('mode-wireless').trigger('click')
    await byId('manual-toggle').trigger('click')
    await byId('pairing-address').setValue('192.168.1.106:37123')
    await byId('pairing-code').setValue('123456')
    ;(byId('pair-submit').element as HTMLElement).focus()
    await byId('pair-form').trigger('submit')
    await tick()
    expect(byId('pair-form').exists()).toBe(false)
    expect(focused()).toBe('operation-panel')
    expect(scrolled).toContain('info-banner')
  })

  test('an operation leaves a focus that is still on a usable control where it is', async () => {
    await mountApp()
    const help = byId('help-button').element as HTMLElement
    help.focus()
    await byId('refresh-devices').trigger('click')
    await tick()
    expect(byId('info-banner').exists()).toBe(true)
    expect(document.activeElement).toBe(help)
  })
})
