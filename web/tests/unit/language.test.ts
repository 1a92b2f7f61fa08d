import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { deferred, flush, installBridge, removeBridge } from './bridge'

function setBrowserLanguages(languages: string[]) {
  Object.defineProperty(window.navigator, 'languages', { value: languages, configurable: true })
  Object.defineProperty(window.navigator, 'language', { value: languages[0] ?? '', configurable: true })
}

async function freshLanguage() {
  vi.resetModules()
  return import('../../src/language')
}

beforeEach(() => {
  localStorage.clear()
  setBrowserLanguages(['en-US'])
  document.documentElement.setAttribute('lang', 'zh-CN')
})
afterEach(() => removeBridge())

describe('languageFromTag', () => {
  test.each([
    ['zh', 'zh'],
    ['zh-CN', 'zh'],
    ['ZH-hant', 'zh'],
    ['zh_TW', 'zh'],
    ['zho', 'en'],
    ['en-US', 'en'],
    ['', 'en'],
  ])('%j → %s', async (tag, language) => {
    const { languageFromTag } = await freshLanguage()
    expect(languageFromTag(tag)).toBe(language)
  })
})

describe('language state', () => {
  test('a stored "en" starts in English without asking the system', async () => {
    localStorage.setItem('zorv-assistant-language', 'en')
    setBrowserLanguages(['zh-CN'])
    const bridge = installBridge({ system_locale: () => 'zh-CN' })
    const language = await freshLanguage()
    language.initLanguage()
    await flush()
    expect(language.effectiveLanguage.value).toBe('en')
    expect(document.documentElement.getAttribute('lang')).toBe('en')
    expect(bridge.calls.filter((call) => call.name === 'system_locale')).toHaveLength(0)
  })

  test.each([['fr'], [null]])('a stored %j starts in "system" and follows system_locale', async (stored) => {
    if (stored) localStorage.setItem('zorv-assistant-language', stored)
    installBridge({ system_locale: () => 'zh-CN' })
    const language = await freshLanguage()
    language.initLanguage()
    expect(language.languagePreference.value).toBe('system')
    expect(language.effectiveLanguage.value).toBe('en')
    await flush()
    expect(language.effectiveLanguage.value).toBe('zh')
    expect(document.documentElement.getAttribute('lang')).toBe('zh-CN')
  })

  test.each([[null], ['']])('system_locale answering %j keeps the browser language', async (reply) => {
    setBrowserLanguages(['zh-TW'])
    installBridge({ system_locale: () => reply })
    const language = await freshLanguage()
    language.initLanguage()
    await flush()
    expect(language.effectiveLanguage.value).toBe('zh')
  })

  test('overlapping refreshes: only the latest one applies, whatever order the replies come in', async () => {
    const first = deferred<string>()
    const second = deferred<string>()
    const replies = [first, second]
    installBridge({ system_locale: () => replies.shift()!.promise })
    const language = await freshLanguage()
    const a = language.refreshSystemLanguage()
    const b = language.refreshSystemLanguage()
    second.resolve('en-GB')
    await b
    expect(language.effectiveLanguage.value).toBe('en')
    first.resolve('zh-CN')
    await a
    expect(language.effectiveLanguage.value).toBe('en')
    expect(language.currentSystemLanguage()).toBe('en')
  })

  test('choosing "zh" and then "system" asks system_locale again and applies it', async () => {
    const bridge = installBridge({ system_locale: () => 'en-US' })
    setBrowserLanguages(['zh-CN'])
    const language = await freshLanguage()
    language.initLanguage()
    await flush()
    expect(language.effectiveLanguage.value).toBe('en')
    language.chooseLanguage('zh')
    expect(language.effectiveLanguage.value).toBe('zh')
    expect(localStorage.getItem('zorv-assistant-language')).toBe('zh')
    const asked = bridge.calls.filter((call) => call.name === 'system_locale').length
    language.chooseLanguage('system')
    await flush()
    expect(bridge.calls.filter((call) => call.name === 'system_locale').length).toBe(asked + 1)
    expect(language.effectiveLanguage.value).toBe('en')
  })

  test('in the browser preview the system language comes from the browser alone', async () => {
    setBrowserLanguages(['zh-CN'])
    const bridge = installBridge({ system_locale: () => 'en-US' })
    delete window.__ZORV_DESKTOP__
    const language = await freshLanguage()
    language.initLanguage()
    await flush()
    expect(language.effectiveLanguage.value).toBe('zh')
    expect(bridge.invoke).not.toHaveBeenCalled()
  })
})
