// Start-up of the page script: language first, then the error hooks and the
// root component.
import { createApp, type App as VueApp, type Component } from 'vue'
import { initLanguage } from './language'
import { reportUiEvent } from './native'

export function installErrorHooks(target: Window): void {
  target.addEventListener('error', () => reportUiEvent('frontend_error'))
  target.addEventListener('unhandledrejection', () => reportUiEvent('frontend_rejection'))
}

export function createPageApp(root: Component): VueApp {
  const app = createApp(root)
  app.config.errorHandler = () => reportUiEvent('vue_error')
  return app
}

export function startPage(root: Component, selector = '#app'): VueApp {
  initLanguage()
  installErrorHooks(window)
  const app = createPageApp(root)
  app.mount(selector)
  return app
}
