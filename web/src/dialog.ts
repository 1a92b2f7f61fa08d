// Keeps a <dialog> element in step with the state that says whether it is
// open: shown as a modal once the state turns open, closed once it turns
// closed. The element is looked at after the next render, and only for the
// latest change, so a quick open-and-close leaves it as the state ends.
import { nextTick, watch, type Ref, type WatchSource } from 'vue'

export function useModalDialog<T>(
  dialog: Readonly<Ref<HTMLDialogElement | null>>,
  open: WatchSource<T>,
  // Runs after every change to an open state (a dialog that shows one of
  // several contents runs it for each).
  onOpen?: (value: T) => void,
): void {
  let change = 0
  watch(open, async (value) => {
    const current = ++change
    await nextTick()
    if (current !== change) return
    const element = dialog.value
    if (!element) return
    if (value) {
      if (!element.open) element.showModal()
      onOpen?.(value)
    } else if (element.open) {
      element.close()
    }
  })
}
