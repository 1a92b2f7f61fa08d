// Injected before the page script in the browser tests of the desktop paths:
// a desktop marker and a bridge that answers like the program with one
// simulated USB phone.
;(() => {
  const inspection = {
    serial: 'R58M42ABCDE',
    model: 'Pixel 8',
    brand: 'google',
    android: '14',
    sdk: 34,
    value: 'true',
    strategy: 'monitor',
    can_restore: false,
    backup_status: 'none',
    capability: 'framework_detected',
    framework_limit: 32,
    capability_error: null,
  }
  const systemDetail = (done) =>
    'Android 14 / API 34：' +
    (done ? '已回读：幻影进程监控已关闭' : '当前仍启用幻影进程监控，可在电脑一键解除；修改前备份原值，完成后回读') +
    '。也可在手机开发者选项开启「停用/停止限制子进程」。'
  const state = { system: false, battery: false, background: false }
  const setup = () => ({
    inspection: { ...inspection, value: state.system ? 'false' : 'true', can_restore: state.system },
    installed: true,
    items: [
      { id: 'system', status: state.system ? 'done' : 'pending', detail: systemDetail(state.system), can_apply: !state.system, can_restore: state.system },
      { id: 'battery', status: state.battery ? 'done' : 'pending', detail: state.battery ? '电池优化白名单：已加入' : '电池优化白名单：未加入', can_apply: !state.battery, can_restore: state.battery },
      { id: 'background', status: state.background ? 'done' : 'pending', detail: 'RUN_IN_BACKGROUND：' + (state.background ? '允许' : '系统默认'), can_apply: !state.background, can_restore: state.background },
    ],
  })
  const devices = [{ serial: inspection.serial, model: inspection.model, status: 'device', transport: 'usb' }]
  const calls = []
  window.__ZORV_CALLS__ = calls
  window.__ZORV_DESKTOP__ = true
  window.__ZORV_IPC__ = {
    invoke(name, args) {
      calls.push([name, JSON.parse(JSON.stringify(args ?? {}))])
      const request = args && args.request
      switch (name) {
        case 'system_locale':
          return Promise.resolve(null)
        case 'report_ui_event':
        case 'unlock_after_update':
        case 'lock_for_update':
          return Promise.resolve(null)
        case 'supports_auto_update':
          return Promise.resolve(true)
        case 'event:listen':
          return Promise.resolve(1)
        case 'updater:check':
          // a test sets window.__ZORV_UPDATE_RECORD__ to be offered an update
          return Promise.resolve(window.__ZORV_UPDATE_RECORD__ ?? null)
        case 'diagnostics_entries':
          return Promise.resolve([])
        case 'device_action':
          switch (request.action) {
            case 'connection_status':
            case 'devices':
              return Promise.resolve(devices)
            case 'inspect_setup':
              return Promise.resolve(setup())
            case 'setup_item':
              // a test sets window.__ZORV_RESTORE_FAILS__ to have restores refused
              if (request.restore && window.__ZORV_RESTORE_FAILS__) {
                return Promise.reject({ code: 'readback_mismatch', stage: 'readback', message: '写入后未确认设置生效，原值记录已保留，请重新检测', retryable: false })
              }
              state[request.item] = !request.restore
              return Promise.resolve(setup())
            default:
              return Promise.reject({ code: 'unsupported', stage: 'validation', message: '不支持的操作', retryable: false })
          }
        default:
          return Promise.reject(`Command ${name} not found`)
      }
    },
  }
})()
