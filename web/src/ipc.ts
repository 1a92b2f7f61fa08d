// The one adapter between the page and the desktop program.
//
// The desktop program injects two globals before the page script runs:
//   window.__ZORV_DESKTOP__  truthy inside the desktop program
//   window.__ZORV_IPC__      { invoke(name, args) -> Promise }
// Own commands are called by their names (`device_action`, ...), facility
// operations as `facility:operation` (`event:listen`, `updater:check`, ...).
//
// Calls from the program back into the page (event deliveries, download
// progress) go through callbacks: the page registers a function under an
// integer id and passes that id as an argument; the program then evaluates
// `window.__ZORV_IPC_CALLBACK__(id, payload)`.

interface NativeBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>
}

declare global {
  interface Window {
    __ZORV_DESKTOP__?: unknown
    __ZORV_IPC__?: NativeBridge
    __ZORV_IPC_CALLBACK__?: (id: number, payload: unknown) => boolean
  }
}

export function isDesktopApp(): boolean {
  return typeof window !== 'undefined' && Boolean(window.__ZORV_DESKTOP__)
}

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = typeof window !== 'undefined' ? window.__ZORV_IPC__ : undefined
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject(new Error(`native bridge unavailable: ${name}`))
  }
  try {
    return Promise.resolve(bridge.invoke(name, args)) as Promise<T>
  } catch (error) {
    return Promise.reject(error)
  }
}

const callbacks = new Map<number, (payload: unknown) => void>()
// Ids start at a random point in each page load, so that a delivery meant for
// an earlier load of the page cannot reach a callback of this one.
let nextCallbackId = 1 + Math.floor(Math.random() * 2 ** 40)

function deliver(id: number, payload: unknown): boolean {
  const callback = callbacks.get(id)
  if (!callback) return false
  callback(payload)
  return true
}

if (typeof window !== 'undefined') {
  window.__ZORV_IPC_CALLBACK__ = deliver
}

/** Registers a callback the program may call; returns its id and a remover. */
export function registerCallback(callback: (payload: unknown) => void): { id: number; remove: () => void } {
  const id = nextCallbackId++
  callbacks.set(id, callback)
  return { id, remove: () => callbacks.delete(id) }
}

export interface EventMessage {
  event: string
  id: number
  payload: unknown
}

/**
 * Listens for a program event sent to this window. Resolves to a function
 * that stops listening.
 */
export async function listen(event: string, handler: (message: EventMessage) => void): Promise<() => Promise<void>> {
  const callback = registerCallback((payload) => handler(payload as EventMessage))
  let eventId: number
  try {
    eventId = await invoke<number>('event:listen', { event, target: { kind: 'Any' }, handler: callback.id })
  } catch (error) {
    callback.remove()
    throw error
  }
  let stopped = false
  return async () => {
    if (stopped) return
    stopped = true
    callback.remove()
    await invoke('event:unlisten', { event, eventId })
  }
}
