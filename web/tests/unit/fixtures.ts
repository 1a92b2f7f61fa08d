// Records as the program sends them, for the component tests.
import type { Inspection, SetupInspection, SetupItemState } from '../../src/types'

export function inspection(fields: Partial<Inspection> = {}): Inspection {
  return {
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
    framework_limit: null,
    capability_error: null,
    ...fields,
  }
}

export function item(id: string, fields: Partial<SetupItemState> = {}): SetupItemState {
  return { id, status: 'pending', detail: `${id} detail`, can_apply: true, can_restore: false, ...fields }
}

export function setup(
  fields: Partial<Inspection> = {},
  items: SetupItemState[] = [item('system'), item('battery'), item('background')],
  installed = true,
): SetupInspection {
  return { inspection: inspection(fields), installed, items }
}

export const usbPhone = { serial: 'R58M42ABCDE', model: 'Pixel 8', status: 'device', transport: 'usb' }
