// A stand-in for the desktop program's bridge: records every call and
// answers through a handler per command name.
import { vi } from 'vitest'

export type Handler = (args: Record<string, unknown>) => unknown

export interface FakeBridge {
  calls: Array<{ name: string; args: Record<string, unknown> }>
  invoke: ReturnType<typeof vi.fn>
  on(name: string, handler: Handler): void
  /** Device actions of the calls, with their request objects. */
  requests(): Array<Record<string, unknown>>
}

export function installBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const table: Record<string, Handler> = {
    system_locale: () => null,
    report_ui_event: () => null,
    supports_auto_update: () => true,
    'event:listen': () => 1,
    'event:unlisten': () => null,
    'updater:check': () => null,
    ...handlers,
  }
  const calls: FakeBridge['calls'] = []
  const invoke = vi.fn((name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args })
    const handler = table[name]
    if (!handler) return Promise.reject(`Command ${name} not found`)
    try {
      return Promise.resolve(handler(args))
    } catch (error) {
      return Promise.reject(error)
    }
  })
  window.__ZORV_DESKTOP__ = true
  window.__ZORV_IPC__ = { invoke: invoke as unknown as (name: string, args?: Record<string, unknown>) => Promise<unknown> }
  return {
    calls,
    invoke,
    on(name, handler) {
      table[name] = handler
    },
    requests() {
      return calls.filter((call) => call.name === 'device_action').map((call) => call.args.request as Record<string, unknown>)
    },
  }
}

export function removeBridge(): void {
  delete window.__ZORV_DESKTOP__
  delete window.__ZORV_IPC__
}

/** A promise with its settle functions, to hold a reply back. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i += 1) await new Promise((resolve) => setTimeout(resolve, 0))
}
