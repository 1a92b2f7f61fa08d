// The window shell's updater, event and process facilities, as the update
// dialog uses them. All calls go through the ipc adapter.
import { invoke, listen, registerCallback } from './ipc'
import { STORAGE_INSTALLATION_ID } from './settings'
import { randomUuid } from './uuid'

/** An update found by a check; `rid` names the record held by the program. */
export interface UpdateRecord {
  rid: number
  current_version: string
  version: string
  date?: string | null
  body?: string | null
  raw_json?: unknown
}

export type DownloadEvent =
  | { event: 'started'; content_length?: number | null }
  | { event: 'progress'; chunk_length: number }
  | { event: 'finished' }

export function checkForUpdate(headers: Array<[string, string]>, timeout: number): Promise<UpdateRecord | null> {
  return invoke<UpdateRecord | null>('updater:check', { headers, timeout }).then((reply) => reply ?? null)
}

export async function downloadUpdate(
  record: UpdateRecord,
  onEvent: (event: DownloadEvent) => void,
  timeout: number,
): Promise<void> {
  const callback = registerCallback((payload) => onEvent(payload as DownloadEvent))
  try {
    await invoke('updater:download', { rid: record.rid, on_event: callback.id, timeout })
  } finally {
    callback.remove()
  }
}

export function installUpdate(record: UpdateRecord): Promise<void> {
  return invoke<void>('updater:install', { rid: record.rid })
}

export function releaseUpdate(record: UpdateRecord): Promise<void> {
  return invoke<void>('resources:close', { rid: record.rid })
}

export function restartApp(): Promise<void> {
  return invoke<void>('process:restart', {})
}

export function listenForCheckUpdates(handler: () => void): Promise<() => Promise<void>> {
  return listen('check-updates', () => handler())
}

const INSTALLATION_ID = /^\w[\w-]{7,99}$/

/** The stored installation id, replaced by a fresh one when missing or malformed. */
export function installationId(): string {
  const stored = window.localStorage.getItem(STORAGE_INSTALLATION_ID)
  if (stored !== null && INSTALLATION_ID.test(stored)) return stored
  const fresh = randomUuid()
  window.localStorage.setItem(STORAGE_INSTALLATION_ID, fresh)
  return fresh
}

/** The stored id as it is, for the re-check before an installation. */
export function storedInstallationId(): string {
  try {
    return window.localStorage.getItem(STORAGE_INSTALLATION_ID) ?? ''
  } catch {
    return ''
  }
}
