import { afterEach, beforeEach, describe, expect, test } from 'vitest'
import { effectiveLanguage } from '../../src/language'
import { translate } from '../../src/translate'
import { TEXT_TABLE } from '../../src/texts'

const IDEOGRAPH = /[\u4e00-\u9fff]/

describe('text table', () => {
  test('holds 296 unique keys, each with an ideograph, and English without one', () => {
    expect(TEXT_TABLE).toHaveLength(296)
    expect(new Set(TEXT_TABLE.map(([key]) => key)).size).toBe(296)
    for (const [key, english] of TEXT_TABLE) {
      expect(key.length, key).toBeGreaterThanOrEqual(2)
      expect(IDEOGRAPH.test(key), key).toBe(true)
      expect(IDEOGRAPH.test(english), english).toBe(false)
      expect(english.trim(), key).not.toBe('')
    }
  })

  test('keeps the rows that other behaviour depends on, in place', () => {
    expect(TEXT_TABLE[0][0]).toBe('ZORV+ 官网')
    expect(TEXT_TABLE[73]).toEqual(['正在配对…', 'Pairing…'])
    expect(TEXT_TABLE[114]).toEqual([' 个', ' processes'])
    expect(TEXT_TABLE[213][0]).toBe(' 出现「您已处于开发者模式」后继续；已经开启可直接下一步。')
    expect(TEXT_TABLE[295]).toEqual(['跟随系统', 'System'])
  })
})

describe('translate', () => {
  beforeEach(() => {
    effectiveLanguage.value = 'en'
  })
  afterEach(() => {
    effectiveLanguage.value = 'zh'
  })

  test.each([
    [undefined, ''],
    [null, ''],
    [5, '5'],
    ['R58M42ABCDE', 'R58M42ABCDE'],
    ['，。', '，。'],
    ['中文', '中文'],
    ['关闭', 'Close'],
    ['  关闭  ', '  Close  '],
    ['3 / 4 自动项已完成', '3 / 4 automatic items done'],
    ['正在查找设备…', 'In progress: Find devices…'],
    ['正在配对…', 'Pairing…'],
    ['恢复关闭 ZORV+ 电池优化', 'Restore Exclude ZORV+ from battery optimization'],
    ['恢复解除幻影进程限制', 'Restore Remove phantom process restrictions'],
    ['恢复未知项', '恢复未知项'],
    ['进程数量上限：2147483647', 'Process limit: 2147483647'],
    [
      'Android 14 / API 34：已回读：幻影进程监控已关闭。也可在手机开发者选项开启「停用/停止限制子进程」。',
      'Android 14 / API 34: Phantom process monitoring is disabled (readback confirmed). Alternatively, enable Disable child process restrictions in phone Developer options.',
    ],
    [
      'Android 14 / API 34：当前仍启用幻影进程监控，可在电脑一键解除；修改前备份原值，完成后回读。也可在手机开发者选项开启「停用/停止限制子进程」。',
      'Android 14 / API 34: Phantom process monitoring is enabled. Remove restrictions on this computer; original values are saved and changes are read back. Alternatively, enable Disable child process restrictions in phone Developer options.',
    ],
    [
      'Android 15 / API 35：尚未确认本机子进程管理能力。请打开手机开发者选项，查找「停用/停止限制子进程」并核对；不要修改「后台进程限制」。',
      'Android 15 / API 35: Open Developer options and look for Disable child process restrictions. The current state is not confirmed. Do not change Background process limit. Check again after the phone action.',
    ],
    ['放宽子进程数量上限；当前值 2147483647', 'Increase the child process limit; Current value 2147483647'],
    [
      '电池优化白名单：已加入；RUN_IN_BACKGROUND：允许',
      'Battery optimization allowlist: On the allowlist; RUN_IN_BACKGROUND: Allowed',
    ],
    ['100 个', '100 processes'],
    ['32 个', '32 processes'],
    ['设备离线', 'Device offline'],
    ['设备离线，请重新连接', 'Device offline，请重新连接'],
    [
      '设置 → 关于手机 → 版本号，连续点击 7 次。 出现「您已处于开发者模式」后继续；已经开启可直接下一步。',
      'Settings → About phone → Build number. Tap it seven times. Continue after the developer-mode confirmation. If it is already enabled, go to the next step.',
    ],
    ['请选择', 'Select an option'],
  ])('%j → %j', (source, english) => {
    expect(translate(source)).toBe(english)
  })

  test('a prefix "Android … / API …" followed by a blank is not the pattern rule', () => {
    expect(translate('Android 14 / API 34 当前值 5')).toBe('Android 14 / API 34 Current value 5')
  })

  test('a native message keeps the Chinese that no key covers, code and stage stay', () => {
    const banner = translate('操作超时，请检查手机、网络和端口后重试（adb_timeout / pair）')
    expect(banner).toContain('adb_timeout / pair')
    expect(IDEOGRAPH.test(banner)).toBe(true)
  })

  test('Chinese mode returns every text unchanged', () => {
    effectiveLanguage.value = 'zh'
    for (const [key] of TEXT_TABLE) expect(translate(key)).toBe(key)
    expect(translate('3 / 4 自动项已完成')).toBe('3 / 4 自动项已完成')
  })
})
