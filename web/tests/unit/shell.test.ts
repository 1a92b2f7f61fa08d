import { afterEach, describe, expect, test } from 'vitest'
import { defineComponent, h } from 'vue'
import { createPageApp, installErrorHooks } from '../../src/boot'
import { deviceAction, reportUiEvent } from '../../src/native'
import { flush, installBridge, removeBridge } from './bridge'

afterEach(() => removeBridge())

describe('deviceAction', () => {
  test('sends `action` first and then the fields in the order given', async () => {
    const bridge = installBridge({ device_action: () => [] })
    await deviceAction('devices')
    await deviceAction('pair', { address: '192.168.1.5:37123', code: '123456' })
    await deviceAction('setup_item', { expected: { serial: 'x' }, item: 'battery', restore: false })
    expect(bridge.calls.map((call) => Object.keys(call.args))).toEqual([['request'], ['request'], ['request']])
    expect(bridge.requests().map((request) => Object.keys(request))).toEqual([
      ['action'],
      ['action', 'address', 'code'],
      ['action', 'expected', 'item', 'restore'],
    ])
  })

  test('passes the AppError of a rejection unchanged', async () => {
    const error = { code: 'busy', stage: 'validation', message: '设备操作或更新安装正在进行，请完成后重试', retryable: true }
    installBridge({
      device_action: () => {
        throw error
      },
    })
    await expect(deviceAction('devices')).rejects.toBe(error)
  })
})

describe('reportUiEvent', () => {
  test('a rejected report leaves no trace', async () => {
    const bridge = installBridge({
      report_ui_event: () => {
        throw 'refused'
      },
    })
    reportUiEvent('app_active')
    await flush()
    expect(bridge.calls).toEqual([{ name: 'report_ui_event', args: { event: 'app_active' } }])
  })
})

describe('error hooks', () => {
  const Faulty = defineComponent({
    setup() {
      return () =>
        h('div', [
          h('button', { id: 'sync', onClick: () => { throw new Error('sync') } }),
          h('button', { id: 'async', onClick: async () => { throw new Error('async') } }),
        ])
    },
  })

  function mountFaulty() {
    const host = document.createElement('div')
    document.body.appendChild(host)
    const app = createPageApp(Faulty)
    app.mount(host)
    return { host, app }
  }

  function reports(bridge: ReturnType<typeof installBridge>) {
    return bridge.calls.filter((call) => call.name === 'report_ui_event').map((call) => call.args.event)
  }

  test('component errors report vue_error, outside errors frontend_error and frontend_rejection', async () => {
    const bridge = installBridge()
    const target = new EventTarget() as unknown as Window
    installErrorHooks(target)
    const { host, app } = mountFaulty()
    host.querySelector<HTMLButtonElement>('#sync')!.click()
    host.querySelector<HTMLButtonElement>('#async')!.click()
    await flush()
    target.dispatchEvent(new Event('error'))
    target.dispatchEvent(new Event('unhandledrejection'))
    expect(reports(bridge)).toEqual(['vue_error', 'vue_error', 'frontend_error', 'frontend_rejection'])
    // the page stays usable after the errors
    host.querySelector<HTMLButtonElement>('#sync')!.click()
    expect(reports(bridge)).toHaveLength(5)
    app.unmount()
  })

  test('in the browser preview none of them calls the native side', async () => {
    const bridge = installBridge()
    delete window.__ZORV_DESKTOP__
    const target = new EventTarget() as unknown as Window
    installErrorHooks(target)
    const { host, app } = mountFaulty()
    host.querySelector<HTMLButtonElement>('#sync')!.click()
    host.querySelector<HTMLButtonElement>('#async')!.click()
    target.dispatchEvent(new Event('error'))
    target.dispatchEvent(new Event('unhandledrejection'))
    await flush()
    expect(bridge.invoke).not.toHaveBeenCalled()
    app.unmount()
  })
})

describe('randomUuid', () => {
  test('is a version-4 UUID, also where crypto.randomUUID is missing (no secure context)', async () => {
    const { randomUuid } = await import('../../src/uuid')
    const pattern = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
    expect(randomUuid()).toMatch(pattern)
    const original = crypto.randomUUID
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true })
    try {
      const ids = new Set(Array.from({ length: 50 }, () => randomUuid()))
      expect(ids.size).toBe(50)
      for (const id of ids) expect(id).toMatch(pattern)
    } finally {
      Object.defineProperty(crypto, 'randomUUID', { value: original, configurable: true })
    }
  })
})
