// The page's two wrappers over the program's own commands.
import { invoke, isDesktopApp } from './ipc'

export type UiEvent =
  | 'app_active'
  | 'mode_usb'
  | 'mode_wireless'
  | 'help_open'
  | 'frontend_error'
  | 'frontend_rejection'
  | 'vue_error'

/**
 * Runs one device action. The request carries `action` first, then the
 * fields in the order given. A rejection passes the AppError unchanged.
 */
export function deviceAction<T = unknown>(action: string, fields: Record<string, unknown> = {}): Promise<T> {
  const request: Record<string, unknown> = { action }
  for (const [key, value] of Object.entries(fields)) request[key] = value
  return invoke<T>('device_action', { request })
}

/** Reports an activity or error name; never awaited, never fails. */
export function reportUiEvent(event: UiEvent): void {
  if (!isDesktopApp()) return
  try {
    invoke('report_ui_event', { event }).catch(() => undefined)
  } catch {
    // a report must never disturb the page
  }
}
