import { afterEach, describe, expect, test } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import FeedbackDialog from '../../src/components/FeedbackDialog.vue'
import { deferred, flush, installBridge, removeBridge, type FakeBridge } from './bridge'

let wrapper: VueWrapper | undefined
let bridge: FakeBridge
afterEach(() => {
  wrapper?.unmount()
  removeBridge()
})

const byId = (id: string) => wrapper!.find(`[data-testid="${id}"]`)
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

function journal(n: number) {
  return Array.from({ length: n }, (_, i) => ({ time: i, operation: 'devices', result: 'success', code: 'ok', stage: 'complete', duration_ms: i }))
}

async function openDialog(handlers: Parameters<typeof installBridge>[0] = {}, desktop = true) {
  bridge = installBridge({ submit_feedback: () => ({ id: 'a1b2c3' }), diagnostics_entries: () => journal(30), ...handlers })
  if (!desktop) removeBridge()
  wrapper = mount(FeedbackDialog, { props: { open: false }, attachTo: document.body })
  await wrapper.setProps({ open: true })
  await flush()
  return wrapper
}

function submissions() {
  return bridge.calls.filter((c) => c.name === 'submit_feedback').map((c) => c.args.request as Record<string, unknown>)
}

describe('FeedbackDialog', () => {
  test.each([
    ['abcd', true],
    ['  abcd  ', true],
    ['  ab cd  ', false],
    ['abcde', false],
    ['😀😀😀', false],
  ])('description %j keeps submit disabled: %s', async (text, disabled) => {
    await openDialog()
    await byId('feedback-description').setValue(text)
    expect(byId('feedback-submit').attributes('disabled') !== undefined).toBe(disabled)
  })

  test('the counter shows the untrimmed length', async () => {
    await openDialog()
    await byId('feedback-description').setValue(' abcde ')
    expect(byId('feedback-count').text()).toBe('7 / 3000')
  })

  test('sends the trimmed request with the logs read at the tick, and shows the receipt', async () => {
    await openDialog({ diagnostics_entries: () => journal(500) })
    await byId('feedback-description').setValue('  pairing fails  ')
    await byId('feedback-contact').setValue(' me@example.org ')
    await byId('feedback-attach').setValue(true)
    await flush()
    await byId('feedback-form').trigger('submit')
    await flush()
    const [request] = submissions()
    expect(Object.keys(request)).toEqual(['request_key', 'description', 'contact', 'logs'])
    expect(request.request_key).toMatch(UUID)
    expect(request.description).toBe('pairing fails')
    expect(request.contact).toBe('me@example.org')
    const logs = request.logs as Array<{ time: number }>
    expect(logs).toHaveLength(100)
    expect(logs[0].time).toBe(400)
    expect(byId('feedback-receipt').text()).toBe('我们已收到你的反馈，编号 #a1b2c3。')
    expect(wrapper!.find('#feedback-title').text()).toBe('反馈已提交')
  })

  test('a text rejection is shown; a retry keeps the key, an edit makes a new one', async () => {
    let fail = true
    await openDialog({
      submit_feedback: () => {
        if (fail) throw '提交过于频繁，请稍后重试'
        return { id: 'z9' }
      },
    })
    await byId('feedback-description').setValue('something broke')
    await byId('feedback-form').trigger('submit')
    await flush()
    expect(byId('feedback-error').text()).toBe('提交过于频繁，请稍后重试')
    await byId('feedback-form').trigger('submit')
    await flush()
    await byId('feedback-description').setValue('something broke!')
    expect(byId('feedback-error').exists()).toBe(false)
    fail = false
    await byId('feedback-form').trigger('submit')
    await flush()
    const keys = submissions().map((r) => r.request_key)
    expect(keys[0]).toBe(keys[1])
    expect(keys[2]).not.toBe(keys[1])
    expect(submissions()[0].logs).toEqual([])
  })

  test('another kind of failure shows the unconfirmed text and keeps the input', async () => {
    await openDialog({
      submit_feedback: () => {
        throw new Error('bridge gone')
      },
    })
    await byId('feedback-description').setValue('something broke')
    await byId('feedback-form').trigger('submit')
    await flush()
    expect(byId('feedback-error').text()).toBe('提交未确认，填写内容已保留，请重试。')
    expect((byId('feedback-description').element as HTMLTextAreaElement).value).toBe('something broke')
  })

  test('while submitting, inputs and closing are disabled and Escape is refused', async () => {
    const held = deferred<unknown>()
    const dialog = await openDialog({ submit_feedback: () => held.promise })
    await byId('feedback-description').setValue('something broke')
    await byId('feedback-form').trigger('submit')
    await flush()
    for (const id of ['feedback-description', 'feedback-contact', 'feedback-attach', 'feedback-close', 'feedback-cancel', 'feedback-submit']) {
      expect(byId(id).attributes('disabled'), id).toBeDefined()
    }
    expect(byId('feedback-submit').text()).toBe('正在提交…')
    const cancel = new Event('cancel', { cancelable: true })
    byId('feedback-dialog').element.dispatchEvent(cancel)
    expect(cancel.defaultPrevented).toBe(true)
    held.resolve({ id: 'q1' })
    await flush()
    expect(dialog.emitted('update:open')).toBeUndefined()
  })

  test('toggling the box quickly keeps only the last read; a late failure shows nothing', async () => {
    const reads = [deferred<unknown>(), deferred<unknown>()]
    let n = 0
    await openDialog({ diagnostics_entries: () => reads[n++].promise })
    await byId('feedback-attach').setValue(true)
    await byId('feedback-attach').setValue(false)
    await byId('feedback-attach').setValue(true)
    await flush()
    reads[1].resolve(journal(3))
    await flush()
    reads[0].reject('late')
    await flush()
    expect(byId('feedback-error').exists()).toBe(false)
    expect((wrapper!.vm as unknown as { logEntries: unknown[] }).logEntries).toHaveLength(3)
  })

  test('in the browser preview the log read fails and submitting asks for the desktop app', async () => {
    await openDialog({}, false)
    await byId('feedback-description').setValue('something broke')
    await byId('feedback-attach').setValue(true)
    await flush()
    expect(byId('feedback-error').text()).toBe('无法读取日志，请取消勾选后提交，或稍后重试。')
    expect(byId('feedback-submit').attributes('disabled')).toBeDefined()
    await byId('feedback-description').setValue('something broke again')
    expect(byId('feedback-error').exists()).toBe(false)
    expect(byId('feedback-submit').attributes('disabled')).toBeDefined()
    await byId('feedback-attach').setValue(false)
    await byId('feedback-form').trigger('submit')
    await flush()
    expect(byId('feedback-error').text()).toBe('请在桌面应用中提交反馈。')
    expect(submissions()).toHaveLength(0)
  })

  test('after a success, closing and reopening keeps the receipt; "继续反馈" starts afresh', async () => {
    const dialog = await openDialog()
    await byId('feedback-description').setValue('something broke')
    await byId('feedback-attach').setValue(true)
    await flush()
    await byId('feedback-form').trigger('submit')
    await flush()
    await byId('feedback-done').trigger('click')
    expect(dialog.emitted('update:open')).toEqual([[false]])
    await dialog.setProps({ open: false })
    await dialog.setProps({ open: true })
    await flush()
    expect(byId('feedback-receipt').exists()).toBe(true)
    await byId('feedback-again').trigger('click')
    await flush()
    expect((byId('feedback-description').element as HTMLTextAreaElement).value).toBe('')
    expect((byId('feedback-attach').element as HTMLInputElement).checked).toBe(false)
    expect((dialog.vm as unknown as { requestKey: string }).requestKey).toBe('')
  })
})
