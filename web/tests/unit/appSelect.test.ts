import { afterEach, describe, expect, test, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import AppSelect, { type SelectOption } from '../../src/components/AppSelect.vue'
import { flush } from './bridge'

const OPTIONS: SelectOption[] = [
  { value: 'a', label: 'Alpha' },
  { value: 'b', label: 'Beta', disabled: true },
  { value: 'c', label: 'Charlie' },
  { value: 'd', label: 'Delta' },
  { value: 'e', label: 'Echo', disabled: true },
]

let wrapper: VueWrapper | undefined
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
})

function mountSelect(props: Partial<{ modelValue: unknown; options: SelectOption[]; disabled: boolean }> = {}) {
  wrapper = mount(AppSelect, {
    props: { modelValue: null, options: OPTIONS, label: 'Choice', id: 'choice', ...props },
    attachTo: document.body,
  })
  return wrapper
}

function trigger(): HTMLButtonElement {
  return document.getElementById('choice') as HTMLButtonElement
}

async function key(name: string, init: KeyboardEventInit = {}) {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...init })
  trigger().dispatchEvent(event)
  await flush()
  return event
}

function isOpen() {
  return trigger().getAttribute('aria-expanded') === 'true'
}

function activePosition(): number {
  const id = trigger().getAttribute('aria-activedescendant')
  return id ? Number(id.split('-').pop()) : -1
}

describe('keyboard on a closed list', () => {
  test.each([
    // key, modelValue, active position after opening
    ['ArrowDown', null, 0],
    ['ArrowDown', 'c', 2],
    ['ArrowUp', null, 3],
    ['ArrowUp', 'c', 2],
    ['Home', 'd', 0],
    ['End', 'a', 3],
    ['Enter', null, 0],
    [' ', 'd', 3],
    ['ArrowDown', 'b', 0], // a disabled selection is shown but never active
    ['ArrowUp', 'b', 3],
  ])('%j with modelValue %j opens with option %i active', async (name, modelValue, position) => {
    mountSelect({ modelValue })
    const event = await key(name)
    expect(event.defaultPrevented).toBe(true)
    expect(isOpen()).toBe(true)
    expect(activePosition()).toBe(position)
    expect(trigger().getAttribute('aria-controls')).toBe('choice-options')
    expect(document.querySelector(`#choice-options-${position}`)!.classList.contains('is-active')).toBe(true)
  })

  test('Escape is not consumed and Tab does nothing', async () => {
    mountSelect()
    const escape = await key('Escape')
    expect(escape.defaultPrevented).toBe(false)
    await key('Tab')
    expect(isOpen()).toBe(false)
  })

  test('a disabled select ignores every key', async () => {
    mountSelect({ disabled: true })
    await key('ArrowDown')
    expect(isOpen()).toBe(false)
  })
})

describe('keyboard on an open list', () => {
  test.each([
    // moves from an open list at option 0 (Alpha)
    [['ArrowDown'], 2],
    [['ArrowDown', 'ArrowDown'], 3],
    [['ArrowDown', 'ArrowDown', 'ArrowDown'], 0],
    [['ArrowUp'], 3],
    [['End'], 3],
    [['End', 'Home'], 0],
  ])('%j moves to option %i, skipping disabled ones and wrapping', async (keys, position) => {
    mountSelect()
    await key('ArrowDown')
    for (const name of keys) await key(name)
    expect(activePosition()).toBe(position)
  })

  test('Enter chooses the active option, emits it and closes with focus', async () => {
    const select = mountSelect({ modelValue: 'a' })
    await key('ArrowDown')
    await key('ArrowDown')
    await key('Enter')
    expect(select.emitted('update:modelValue')).toEqual([['c']])
    expect(isOpen()).toBe(false)
    expect(document.activeElement).toBe(trigger())
  })

  test('choosing the selected option emits it again', async () => {
    const select = mountSelect({ modelValue: 'a' })
    await key('ArrowDown')
    await key(' ')
    expect(select.emitted('update:modelValue')).toEqual([['a']])
  })

  test('Escape closes only the list and stops the key', async () => {
    mountSelect()
    await key('ArrowDown')
    const outer = vi.fn()
    document.body.addEventListener('keydown', outer)
    const escape = await key('Escape')
    document.body.removeEventListener('keydown', outer)
    expect(escape.defaultPrevented).toBe(true)
    expect(outer).not.toHaveBeenCalled()
    expect(isOpen()).toBe(false)
    expect(document.getElementById('choice-options')).toBeNull()
  })

  test('Tab closes without taking the key', async () => {
    mountSelect()
    await key('ArrowDown')
    const tab = await key('Tab')
    expect(tab.defaultPrevented).toBe(false)
    expect(isOpen()).toBe(false)
  })

  test('type-ahead accumulates within 700 ms and starts over after it', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    mountSelect({ options: [...OPTIONS, { value: 'f', label: 'Delphi' }] })
    const press = async (name: string) => {
      trigger().dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }))
      await vi.advanceTimersByTimeAsync(0)
    }
    await press('d')
    expect(isOpen()).toBe(true)
    expect(activePosition()).toBe(3)
    await press('E')
    await press('l')
    await press('p')
    expect(activePosition()).toBe(5)
    await vi.advanceTimersByTimeAsync(701)
    await press('c')
    expect(activePosition()).toBe(2)
    await press('x') // no label begins with "cx": the active option stays
    expect(activePosition()).toBe(2)
  })

  test('a key held with Ctrl is not type-ahead', async () => {
    mountSelect()
    const event = await key('a', { ctrlKey: true })
    expect(event.defaultPrevented).toBe(false)
    expect(isOpen()).toBe(false)
  })
})

describe('lists and pointer', () => {
  test('an empty list opens with its empty item and no active option', async () => {
    mountSelect({ options: [] })
    await key('ArrowDown')
    const list = document.getElementById('choice-options')!
    expect(list.querySelector('.app-select-empty')!.textContent).toBe('暂无可选项')
    for (const name of ['ArrowDown', 'Home', 'End', 'Enter']) await key(name)
    expect(trigger().hasAttribute('aria-activedescendant')).toBe(false)
    await key('Escape')
    expect(isOpen()).toBe(false)
  })

  test('a click on a disabled option chooses nothing and keeps the list open', async () => {
    const select = mountSelect()
    trigger().click()
    await flush()
    document.getElementById('choice-options-1')!.click()
    await flush()
    expect(select.emitted('update:modelValue')).toBeUndefined()
    expect(isOpen()).toBe(true)
    expect(document.getElementById('choice-options-1')!.getAttribute('aria-disabled')).toBe('true')
  })

  test('a press outside, a new options list or disabling closes the list', async () => {
    const select = mountSelect()
    trigger().click()
    await flush()
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await flush()
    expect(isOpen()).toBe(false)
    trigger().click()
    await flush()
    await select.setProps({ options: [...OPTIONS] })
    expect(isOpen()).toBe(false)
    trigger().click()
    await flush()
    await select.setProps({ disabled: true })
    expect(isOpen()).toBe(false)
  })

  test('shows the placeholder until a value matches, and marks the selected option', async () => {
    const select = mountSelect()
    expect(trigger().classList.contains('is-placeholder')).toBe(true)
    expect(trigger().textContent).toContain('请选择')
    await select.setProps({ modelValue: 'd' })
    expect(trigger().classList.contains('is-placeholder')).toBe(false)
    expect(trigger().textContent).toContain('Delta')
    await key('ArrowDown')
    expect(document.getElementById('choice-options-3')!.getAttribute('aria-selected')).toBe('true')
  })
})

describe('placement', () => {
  test.each([
    // trigger top/bottom, window height, expected top, max height
    [700, 742, 800, '472px', '280px'],
    [200, 242, 800, '248px', '280px'],
  ])('a trigger at %i–%i opens at %s', async (top, bottom, height, expectedTop, maxHeight) => {
    Object.defineProperty(window, 'innerWidth', { value: 1120, configurable: true })
    Object.defineProperty(window, 'innerHeight', { value: height, configurable: true })
    const scroll = vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(220)
    mountSelect()
    vi.spyOn(trigger(), 'getBoundingClientRect').mockReturnValue({
      top, bottom, left: 100, width: 300, height: bottom - top, right: 400, x: 100, y: top, toJSON: () => ({}),
    } as DOMRect)
    await key('ArrowDown')
    const list = document.getElementById('choice-options')!
    expect(list.style.top).toBe(expectedTop)
    expect(list.style.left).toBe('100px')
    expect(list.style.width).toBe('300px')
    expect(list.style.maxHeight).toBe(maxHeight)
    expect(list.style.visibility).toBe('visible')
    scroll.mockRestore()
  })

  test('a window narrower than the trigger gives a list W - 16 wide, 8 px from the left', async () => {
    Object.defineProperty(window, 'innerWidth', { value: 280, configurable: true })
    Object.defineProperty(window, 'innerHeight', { value: 800, configurable: true })
    mountSelect()
    vi.spyOn(trigger(), 'getBoundingClientRect').mockReturnValue({
      top: 100, bottom: 142, left: 0, width: 300, height: 42, right: 300, x: 0, y: 100, toJSON: () => ({}),
    } as DOMRect)
    await key('ArrowDown')
    const list = document.getElementById('choice-options')!
    expect(list.style.width).toBe('264px')
    expect(list.style.left).toBe('8px')
  })
})
