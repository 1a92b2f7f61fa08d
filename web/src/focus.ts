// Keeping an operation's outcome in front of the person: its result is
// scrolled into sight when it appears, and when the control that started it
// was disabled or removed meanwhile, the keyboard focus moves to the
// operation's panel or its result instead of falling back to the page body
// (where a screen reader would say nothing about what happened).

// Whether the focus is nowhere useful: on the page body, on an element that
// has left the page, or on one that is disabled or inert now.
export function focusLost(): boolean {
  const active = document.activeElement
  if (!active || active === document.body || active === document.documentElement) return true
  if (!active.isConnected) return true
  if ((active as HTMLButtonElement).disabled === true) return true
  return active.closest('[inert]') !== null
}

// An open modal dialog keeps the focus to itself; the page behind it never
// takes it away.
function dialogOpen(): boolean {
  return document.querySelector('dialog[open]') !== null
}

// Moves the focus to the first of the targets that is on the page, but only
// when the focus is lost, or still on one of `also` (a panel that held it
// while the operation ran). The view does not jump for it: bringing the
// result into sight is `reveal`'s.
export function keepFocus(targets: Array<HTMLElement | null | undefined>, also: Array<Element | null | undefined> = []): void {
  if (dialogOpen()) return
  const active = document.activeElement
  if (!focusLost() && !also.some((element) => element && element === active)) return
  const target = targets.find((element) => element && element.isConnected)
  target?.focus({ preventScroll: true })
}

// Scrolls the element into its scrolling areas' view as little as needed;
// the focus stays where it is.
export function reveal(element: HTMLElement | null | undefined): void {
  if (element && element.isConnected) element.scrollIntoView?.({ block: 'nearest', inline: 'nearest' })
}
