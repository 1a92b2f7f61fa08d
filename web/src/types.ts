// Records exchanged with the desktop program.

export interface AppError {
  code: string
  stage: string
  message: string
  retryable: boolean
}

export type DeviceStatus = 'device' | 'offline' | 'unauthorized' | 'no_permissions' | string
export type Transport = 'usb' | 'wireless' | 'emulator' | string
// how the page connects a phone: the transports it shows in step 1
export type ConnectionMode = 'usb' | 'wireless'

export interface Device {
  serial: string
  model: string
  status: DeviceStatus
  transport: Transport
}

export interface MdnsService {
  name: string
  address: string
  kind: 'pairing' | 'connect' | string
}

export interface Inspection {
  serial: string
  model: string
  brand: string
  android: string
  sdk: number
  value: string
  strategy: 'limit' | 'monitor' | 'unsupported' | string
  can_restore: boolean
  backup_status: string
  capability: string
  framework_limit: number | null
  capability_error: AppError | null
  [field: string]: unknown
}

export type SetupItemId = 'system' | 'battery' | 'background'

export interface SetupItemState {
  id: SetupItemId | string
  status: string
  detail: string
  can_apply: boolean
  can_restore: boolean
}

export interface SetupInspection {
  inspection: Inspection
  installed: boolean
  items: SetupItemState[]
}

export interface PairReply {
  paired: boolean
  connected: boolean
  serial?: string | null
  candidates: MdnsService[]
  connection_error: AppError | null
}

export interface JournalRecord {
  time: number
  operation: string
  result: string
  code: string
  stage: string
  duration_ms: number
}

/** Reads `message`, `code` and `stage` of a rejection when it carries them. */
export function errorFields(error: unknown): { message: string; code: string; stage: string } {
  if (error && typeof error === 'object') {
    const e = error as Record<string, unknown>
    return {
      message: typeof e.message === 'string' ? e.message : '',
      code: typeof e.code === 'string' ? e.code : '',
      stage: typeof e.stage === 'string' ? e.stage : '',
    }
  }
  return { message: '', code: '', stage: '' }
}
