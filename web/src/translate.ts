// translate(): the text to show for a Chinese source text in the language in
// force. Every visible Chinese text of the page passes through it.
import { effectiveLanguage } from './language'
import { TEXT_MAP, TEXT_TABLE } from './texts'

const IDEOGRAPH = /[\u4e00-\u9fff]/

// Pieces of the checklist details that the program composes.
const DETAIL_PHRASES: ReadonlyArray<readonly [string, string]> = [
  ['放宽子进程数量上限', 'Increase the child process limit'],
  ['关闭幻影进程监控', 'Disable phantom process monitoring'],
  ['当前值', 'Current value'],
  ['电池优化白名单', 'Battery optimization allowlist'],
  ['未加入', 'Not on the allowlist'],
  ['已加入', 'On the allowlist'],
  ['系统默认', 'System default'],
  ['允许', 'Allowed'],
  ['未确认系统能力，停止自动修改。', 'System capability is not confirmed. Automatic changes are blocked.'],
  ['恢复记录存在冲突，请先核对并归档旧记录。', 'Recovery record conflict. Review and archive the old record first.'],
  ['未检测到 ZORV+，请先在手机安装并打开 ZORV+，再重新检测。', 'ZORV+ was not found. Install and open it on the phone, then check again.'],
]

// Table keys longer than one UTF-16 unit, longest first; equal lengths keep
// the table's order (Array.prototype.sort is stable).
const PIECES = TEXT_TABLE.filter(([key]) => key.length > 1)
  .map((entry, index) => ({ entry, index }))
  .sort((a, b) => b.entry[0].length - a.entry[0].length || a.index - b.index)
  .map(({ entry }) => entry)

const ALTERNATIVE = ' Alternatively, enable Disable child process restrictions in phone Developer options.'

function androidDetail(s: string): string {
  if (s.includes('也可在手机开发者选项')) {
    let sentence = 'Automatic computer writes are not adapted for this version. Enable the phone switch, then check again.'
    if (s.includes('已回读：幻影进程监控已关闭')) {
      sentence = 'Phantom process monitoring is disabled (readback confirmed).'
    } else if (s.includes('可在电脑一键解除')) {
      sentence =
        'Phantom process monitoring is enabled. Remove restrictions on this computer; original values are saved and changes are read back.'
    } else if (s.includes('恢复记录存在冲突')) {
      sentence = 'Recovery record conflict. Review and archive the old record before automatic changes.'
    }
    return sentence + ALTERNATIVE
  }
  return 'Open Developer options and look for Disable child process restrictions. The current state is not confirmed. Do not change Background process limit. Check again after the phone action.'
}

function patternRule(s: string): string | undefined {
  let m = /^(\d+) \/ (\d+) 自动项已完成$/.exec(s)
  if (m) return `${m[1]} / ${m[2]} automatic items done`
  m = /^正在(.+)…$/.exec(s)
  if (m) return 'In progress: ' + translate(m[1]) + '…'
  m = /^恢复(.+)$/.exec(s)
  if (m && TEXT_MAP.has(m[1])) return 'Restore ' + translate(m[1])
  m = /^进程数量上限：(.+)$/.exec(s)
  if (m) return 'Process limit: ' + m[1]
  m = /^(Android .+? \/ API \d+)：(.+)$/.exec(s)
  if (m) return m[1] + ': ' + androidDetail(s)
  return undefined
}

function replacePieces(s: string): string {
  let o = s
  for (const [zh, en] of DETAIL_PHRASES) o = o.split(zh).join(en)
  for (const [zh, en] of PIECES) if (o.includes(zh)) o = o.split(zh).join(en)
  return o.split('；').join('; ').split('：').join(': ')
}

export function translate(value: unknown): string {
  const s = value === undefined || value === null ? '' : String(value)
  if (effectiveLanguage.value === 'zh' || !IDEOGRAPH.test(s)) return s
  const exact = TEXT_MAP.get(s)
  if (exact !== undefined) return exact
  const t = s.trim()
  const trimmed = TEXT_MAP.get(t)
  if (trimmed !== undefined) return s.replace(t, () => trimmed)
  return patternRule(s) ?? replacePieces(s)
}
