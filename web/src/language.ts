// Interface language: the stored preference, the system language and the
// language in force.
import { ref } from 'vue'
import { invoke, isDesktopApp } from './ipc'
import { STORAGE_LANGUAGE } from './settings'

export type Language = 'zh' | 'en'
export type LanguagePreference = 'system' | Language

export const languagePreference = ref<LanguagePreference>('system')
export const effectiveLanguage = ref<Language>('zh')
let systemLanguage: Language = 'en'
let refreshGeneration = 0

export function languageFromTag(tag: string | null | undefined): Language {
  return /^zh(?:[-_]|$)/i.test(String(tag ?? '')) ? 'zh' : 'en'
}

function browserTag(): string {
  const nav = typeof navigator !== 'undefined' ? navigator : undefined
  const first = nav?.languages && nav.languages.length > 0 ? nav.languages[0] : undefined
  return first || nav?.language || 'en'
}

function readStoredPreference(): LanguagePreference {
  try {
    const stored = window.localStorage.getItem(STORAGE_LANGUAGE)
    return stored === 'zh' || stored === 'en' ? stored : 'system'
  } catch {
    return 'system'
  }
}

export function applyLanguage(): void {
  effectiveLanguage.value = languagePreference.value === 'system' ? systemLanguage : languagePreference.value
  document.documentElement.setAttribute('lang', effectiveLanguage.value === 'en' ? 'en' : 'zh-CN')
}

export async function refreshSystemLanguage(): Promise<void> {
  const generation = ++refreshGeneration
  let tag = browserTag()
  if (isDesktopApp()) {
    try {
      const reply = await invoke<string | null>('system_locale')
      if (typeof reply === 'string' && reply !== '') tag = reply
    } catch {
      // keep the browser's language
    }
  }
  if (generation !== refreshGeneration) return
  systemLanguage = languageFromTag(tag)
  applyLanguage()
}

export function chooseLanguage(choice: LanguagePreference): void {
  languagePreference.value = choice
  try {
    window.localStorage.setItem(STORAGE_LANGUAGE, choice)
  } catch {
    // the choice holds until the page is reloaded
  }
  applyLanguage()
  if (choice === 'system') void refreshSystemLanguage()
}

/** Runs once when the page script starts, before the application mounts. */
export function initLanguage(): void {
  languagePreference.value = readStoredPreference()
  systemLanguage = languageFromTag(browserTag())
  applyLanguage()
  if (languagePreference.value === 'system') void refreshSystemLanguage()
  window.addEventListener('languagechange', () => void refreshSystemLanguage())
  window.addEventListener('focus', () => {
    if (languagePreference.value === 'system') void refreshSystemLanguage()
  })
}

/** For tests: the language derived from the system. */
export function currentSystemLanguage(): Language {
  return systemLanguage
}
