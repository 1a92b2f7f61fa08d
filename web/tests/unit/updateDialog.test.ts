import { afterEach, beforeEach, describe, expect, test } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import UpdateDialog from '../../src/components/UpdateDialog.vue'
import { deferred, flush, installBridge, removeBridge, type FakeBridge, type Handler } from './bridge'

let wrapper: VueWrapper | undefined
let bridge: FakeBridge

const record = (version = '1.2.3', body: string | null = 'Fixes') => ({
  rid: 7,
  current_version: '0.1.4',
  version,
  date: null,
  body,
  raw_json: {},
})

beforeEach(() => localStorage.clear())
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeBridge()
})

const byId = (id: string) => wrapper!.find(`[data-testid="${id}"]`)

function sendProgress(args: Record<string, unknown>, events: unknown[]) {
  for (const event of events) window.__ZORV_IPC_CALLBACK__!(Number(args.on_event), event)
}

async function mountUpdate(handlers: Record<string, Handler> = {}, props = { deviceBusy: false }, desktop = true) {
  bridge = installBridge({
    'updater:check': () => null,
    'updater:download': () => null,
    'updater:install': () => null,
    'resources:close': () => null,
    'process:restart': () => null,
    lock_for_update: () => null,
    unlock_after_update: () => null,
    ...handlers,
  })
  if (!desktop) removeBridge()
  wrapper = mount(UpdateDialog, { props, attachTo: document.body })
  await flush()
  return wrapper
}

function names() {
  return bridge.calls.map((c) => c.name)
}

function view() {
  return {
    open: (byId('update-dialog').element as HTMLDialogElement).open,
    title: byId('update-title').text(),
    status: byId('update-status').text(),
    error: byId('update-error').exists() ? byId('update-error').text() : '',
    primary: byId('update-primary').text(),
    primaryDisabled: byId('update-primary').attributes('disabled') !== undefined,
    closeDisabled: byId('update-close').attributes('disabled') !== undefined,
    later: byId('update-later').exists(),
  }
}

async function openWithRecord(handlers: Record<string, Handler> = {}, props = { deviceBusy: false }) {
  let checks = 0
  const dialog = await mountUpdate({ 'updater:check': () => (checks++ === 0 ? null : record()), ...handlers }, props)
  await byId('update-open').trigger('click')
  await flush()
  return dialog
}

describe('checks', () => {
  test('the silent check at mount opens the dialog only when it finds an update', async () => {
    await mountUpdate({ 'updater:check': () => record() })
    expect(names()).toEqual(['event:listen', 'supports_auto_update', 'updater:check'])
    expect(view()).toMatchObject({ open: true, title: '更新到 v1.2.3', status: '发现新版本', primary: '安装并重启' })
    expect(byId('update-notes').text()).toBe('Fixes')
    wrapper!.unmount()
    await mountUpdate({ 'updater:check': () => null })
    expect(view().open).toBe(false)
    wrapper!.unmount()
    await mountUpdate({ 'updater:check': () => Promise.reject('offline') })
    expect(view().open).toBe(false)
  })

  test('the menu event runs a shown check; during a check it does nothing', async () => {
    const held = deferred<unknown>()
    let checks = 0
    await mountUpdate({ 'updater:check': () => (checks++ === 0 ? null : held.promise) })
    const handler = Number(bridge.calls[0].args.handler)
    expect(bridge.calls[0].args.event).toBe('check-updates')
    window.__ZORV_IPC_CALLBACK__!(handler, { event: 'check-updates', id: 1, payload: null })
    await flush()
    expect(view()).toMatchObject({ open: true, title: '检查更新', status: '正在检查更新…', primary: '重新检查', primaryDisabled: true, closeDisabled: false })
    expect(byId('update-open').text()).toBe('检查中…')
    window.__ZORV_IPC_CALLBACK__!(handler, { event: 'check-updates', id: 1, payload: null })
    await flush()
    expect(names().filter((n) => n === 'updater:check')).toHaveLength(2)
    held.resolve(null)
    await flush()
    expect(view()).toMatchObject({ status: '当前已是最新版本。', primary: '重新检查', primaryDisabled: false })
  })

  test('sends the installation id and the browser language with a 15 s limit', async () => {
    localStorage.setItem('zorv-assistant-installation-id', 'abc_1234567')
    Object.defineProperty(window.navigator, 'languages', { value: ['de-DE'], configurable: true })
    await mountUpdate()
    const check = bridge.calls.find((c) => c.name === 'updater:check')!
    expect(check.args).toEqual({ headers: [['X-Installation-ID', 'abc_1234567'], ['Accept-Language', 'de-DE']], timeout: 15000 })
  })

  test.each([
    ['abc', true],
    ['abc_1234567', false],
    ['a'.repeat(100), false],
    ['a'.repeat(101), true],
    ['-abcdefgh', true],
    [null, true],
  ])('a stored installation id %j is replaced: %s', async (stored, replaced) => {
    if (stored !== null) localStorage.setItem('zorv-assistant-installation-id', stored)
    await mountUpdate()
    const sent = (bridge.calls.find((c) => c.name === 'updater:check')!.args.headers as string[][])[0][1]
    if (replaced) {
      expect(sent).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
      expect(localStorage.getItem('zorv-assistant-installation-id')).toBe(sent)
    } else {
      expect(sent).toBe(stored)
    }
  })

  test.each([
    ['self-update unsupported', { supports_auto_update: () => false }, '此安装方式需要手动更新。请到官网下载安装新版；Linux 自动更新仅支持 AppImage。', ''],
    ['check failed', { 'updater:check': () => Promise.reject('timeout') }, '', '检查更新失败，请检查网络后重试。'],
    ['no update', {}, '当前已是最新版本。', ''],
  ])('phase %s', async (_name, handlers, status, error) => {
    await mountUpdate(handlers as Record<string, Handler>)
    await byId('update-open').trigger('click')
    await flush()
    expect(view()).toMatchObject({ open: true, title: '检查更新', status, error, primary: '重新检查', closeDisabled: false })
    if (status.startsWith('此安装方式')) expect(names()).not.toContain('updater:check')
  })

  test('the browser preview checks nothing and stores nothing', async () => {
    await mountUpdate({}, { deviceBusy: false }, false)
    await byId('update-open').trigger('click')
    await flush()
    expect(view()).toMatchObject({ open: true, status: '请在桌面应用中检查更新。', primary: '重新检查' })
    expect(bridge.invoke).not.toHaveBeenCalled()
    expect(localStorage.length).toBe(0)
  })

  test('unmounting before listening is set up stops listening and runs no check', async () => {
    const listening = deferred<unknown>()
    bridge = installBridge({ 'event:listen': () => listening.promise })
    wrapper = mount(UpdateDialog, { props: { deviceBusy: false } })
    wrapper.unmount()
    wrapper = undefined
    listening.resolve(5)
    await flush()
    expect(bridge.calls.map((c) => c.name)).toEqual(['event:listen', 'event:unlisten'])
    expect(bridge.calls[1].args).toEqual({ event: 'check-updates', eventId: 5 })
  })
})

describe('installation run', () => {
  test('re-checks, downloads with progress, locks, installs and restarts', async () => {
    const download = deferred<unknown>()
    const install = deferred<unknown>()
    const restart = deferred<unknown>()
    const dialog = await openWithRecord({
      'updater:download': (args) => {
        sendProgress(args, [{ event: 'started', content_length: 10485760 }, { event: 'progress', chunk_length: 3355443 }])
        return download.promise
      },
      'updater:install': () => install.promise,
      'process:restart': () => restart.promise,
    })
    await byId('update-primary').trigger('click')
    await flush()
    expect(view()).toMatchObject({ title: '更新到 v1.2.3', status: '正在下载更新…', primary: '正在更新…', primaryDisabled: true, closeDisabled: true })
    expect(byId('update-progress').text()).toContain('3.2 MiB / 10.0 MiB')
    const cancel = new Event('cancel', { cancelable: true })
    byId('update-dialog').element.dispatchEvent(cancel)
    expect(cancel.defaultPrevented).toBe(true)
    download.resolve(null)
    await flush()
    expect(view().status).toBe('正在安装更新，请勿关闭应用…')
    expect(dialog.emitted('installing')).toEqual([[true]])
    install.resolve(null)
    await flush()
    expect(view()).toMatchObject({ status: '安装完成，正在重启…', primary: '重启应用', primaryDisabled: true, later: false })
    restart.resolve(null)
    await flush()
    expect(names().filter((n) => n !== 'report_ui_event')).toEqual([
      'event:listen', 'supports_auto_update', 'updater:check',
      'supports_auto_update', 'updater:check',
      'resources:close', 'updater:check', 'updater:download', 'lock_for_update', 'updater:install', 'process:restart',
    ])
    const download_ = bridge.calls.find((c) => c.name === 'updater:download')!
    expect(download_.args).toMatchObject({ rid: 7, timeout: 120000 })
  })

  test('a download without a length shows an indeterminate bar and the received figure', async () => {
    const download = deferred<unknown>()
    await openWithRecord({
      'updater:download': (args) => {
        sendProgress(args, [{ event: 'started', content_length: null }, { event: 'progress', chunk_length: 7864320 }])
        return download.promise
      },
    })
    await byId('update-primary').trigger('click')
    await flush()
    expect(byId('update-progress').find('progress').attributes('value')).toBeUndefined()
    expect(byId('update-progress').text()).toBe('7.5 MiB')
    download.resolve(null)
  })

  test('a re-check with another version downloads nothing and shows the new version', async () => {
    let checks = 0
    await mountUpdate({ 'updater:check': () => [null, record('1.2.3'), record('1.2.4')][checks++] ?? record('1.2.4') })
    await byId('update-open').trigger('click')
    await flush()
    await byId('update-primary').trigger('click')
    await flush()
    expect(view()).toMatchObject({ title: '更新到 v1.2.4', status: '更新信息已变化，请确认当前版本后重试。', primary: '安装并重启' })
    expect(names()).not.toContain('updater:download')
    await byId('update-primary').trigger('click')
    await flush()
    expect(names()).toContain('updater:download')
  })

  test('the re-check sends the stored id unchanged, or an empty one', async () => {
    await openWithRecord()
    localStorage.removeItem('zorv-assistant-installation-id')
    await byId('update-primary').trigger('click')
    await flush()
    const recheck = bridge.calls.filter((c) => c.name === 'updater:check').at(-1)!
    expect((recheck.args.headers as string[][])[0]).toEqual(['X-Installation-ID', ''])
  })

  test.each([
    ['the re-check fails', { 'updater:check': (() => { let n = 0; return () => (n++ < 2 ? (n === 1 ? null : record()) : Promise.reject('x')) })() }, '更新未完成，请重试。若持续失败，可到官网下载安装新版。', false, false],
    ['the download fails', { 'updater:download': () => Promise.reject('signature') }, '更新未完成，请重试。若持续失败，可到官网下载安装新版。', false, false],
    ['the lock is busy', { lock_for_update: () => Promise.reject({ code: 'busy', stage: 'validation', message: 'm', retryable: true }) }, '手机操作正在进行，请完成后重试。', false, false],
    ['the install fails', { 'updater:install': () => Promise.reject('cannot start') }, '更新未完成，请重试。若持续失败，可到官网下载安装新版。', true, true],
    ['the lock fails otherwise', { lock_for_update: () => Promise.reject({ code: 'unexpected', stage: 'update', message: 'm' }) }, '更新未完成，请重试。若持续失败，可到官网下载安装新版。', false, false],
  ])('when %s', async (_name, handlers, error, locked, unlocked) => {
    let checks = 0
    const base = { 'updater:check': () => (checks++ === 0 ? null : record()) }
    const dialog = await mountUpdate({ ...base, ...(handlers as Record<string, Handler>) })
    await byId('update-open').trigger('click')
    await flush()
    await byId('update-primary').trigger('click')
    await flush(10)
    expect(view().error).toBe(error)
    expect(view().closeDisabled).toBe(false)
    expect(names().filter((n) => n === 'unlock_after_update')).toHaveLength(unlocked ? 1 : 0)
    expect(dialog.emitted('installing') ?? []).toEqual(locked ? [[true], [false]] : [])
  })

  test('a failed download keeps the downloading status', async () => {
    await openWithRecord({ 'updater:download': () => Promise.reject('timeout') })
    await byId('update-primary').trigger('click')
    await flush()
    expect(view().status).toBe('正在下载更新…')
  })

  test('a phone operation: the run is refused before, and no lock is taken after the download', async () => {
    const download = deferred<unknown>()
    const dialog = await openWithRecord({ 'updater:download': () => download.promise }, { deviceBusy: true })
    expect(byId('update-device-busy').text()).toBe('手机操作正在进行，完成后才能安装更新。')
    expect(view().primaryDisabled).toBe(true)
    await dialog.setProps({ deviceBusy: false })
    expect(view().primaryDisabled).toBe(false)
    await byId('update-primary').trigger('click')
    await flush()
    await dialog.setProps({ deviceBusy: true })
    download.resolve(null)
    await flush()
    expect(view().error).toBe('更新已下载，手机操作完成后可重新安装。')
    expect(names()).not.toContain('lock_for_update')
    expect(dialog.emitted('installing')).toBeUndefined()
  })

  test('a restart failure after installing keeps the lock and offers the restart action', async () => {
    let restarts = 0
    const dialog = await openWithRecord({
      'process:restart': () => Promise.reject(restarts++ === 0 ? 'no' : 'still no'),
    })
    await byId('update-primary').trigger('click')
    await flush(10)
    expect(view()).toMatchObject({
      status: '安装完成，等待重启。',
      error: '安装已完成，重启失败，请点击重启应用。',
      primary: '重启应用',
      primaryDisabled: false,
      closeDisabled: true,
      later: false,
    })
    expect(names()).not.toContain('unlock_after_update')
    expect(dialog.emitted('installing')).toEqual([[true]])
    await byId('update-primary').trigger('click')
    await flush()
    expect(view().error).toBe('重启失败，请手动关闭并重新打开应用。')
    // once installed, further checks are ignored
    const checks = names().filter((n) => n === 'updater:check').length
    await byId('update-open').trigger('click')
    await flush()
    expect(names().filter((n) => n === 'updater:check')).toHaveLength(checks)
  })

  test('a run asked while a phone operation runs changes nothing but the error', async () => {
    const dialog = await openWithRecord({}, { deviceBusy: true })
    const before = names().length
    await (dialog.vm as unknown as { runInstallation: () => Promise<void> }).runInstallation()
    await flush()
    expect(view()).toMatchObject({ error: '手机操作正在进行，请等待完成后再安装更新。', status: '发现新版本', title: '更新到 v1.2.3' })
    expect(names().length).toBe(before)
  })

  test('during the re-check no record is held and closing is refused', async () => {
    const recheck = deferred<unknown>()
    let checks = 0
    await mountUpdate({ 'updater:check': () => [() => null, () => record(), () => recheck.promise][Math.min(checks++, 2)]() })
    await byId('update-open').trigger('click')
    await flush()
    await byId('update-primary').trigger('click')
    await flush()
    expect(view()).toMatchObject({ title: '检查更新', status: '发现新版本', primary: '重新检查', closeDisabled: true })
    expect(byId('update-later').attributes('disabled')).toBeDefined()
    await byId('update-primary').trigger('click')
    await flush()
    expect(names().filter((n) => n === 'updater:check')).toHaveLength(3)
    recheck.resolve(record())
    await flush()
  })

  test('a failed release of the old record fails the check and holds no record', async () => {
    let checks = 0
    await mountUpdate({
      'updater:check': () => (checks++ === 0 ? record() : null),
      'resources:close': () => Promise.reject('resource id 7 is invalid'),
    })
    await byId('update-open').trigger('click')
    await flush()
    expect(view()).toMatchObject({ status: '', error: '检查更新失败，请检查网络后重试。', title: '检查更新', primary: '重新检查' })
  })

  test('a record without notes shows the default notes', async () => {
    await mountUpdate({ 'updater:check': () => record('1.2.3', '') })
    expect(byId('update-notes').text()).toBe('此版本包含体验改进。')
  })
})
