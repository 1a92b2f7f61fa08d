// Fixed data of this build of the page: the version shown in the footer and
// the maker's brand resources. The desktop program opens the brand links
// itself (open_brand_link); the addresses here serve the browser preview.
export const APP_VERSION = '0.1.4'

export const SITE_HOST = 'zorv.example'
export const COMMUNITY_GROUP = '812345670'
export const SLOGAN_ZH = '让 ZORV+ 在后台稳定运行，逐项检查，放心修改。'
export const SLOGAN_EN = 'Keep ZORV+ running reliably in the background: check every item, change with confidence.'

export type BrandTarget = 'website' | 'download' | 'community' | 'docs'

export interface BrandLink {
  target: BrandTarget
  label: string
  href: string
}

export const BRAND_LINKS: readonly BrandLink[] = [
  { target: 'website', label: 'ZORV+ 官网', href: `https://${SITE_HOST}/zh/` },
  { target: 'download', label: '下载 ZORV+', href: `https://${SITE_HOST}/zh/#download` },
  { target: 'community', label: '加入交流群', href: 'https://community.zorv.example/invite' },
  { target: 'docs', label: '图文教程', href: 'https://docs.zorv.example/zh/guide/activation-tool' },
]

export const STORAGE_LANGUAGE = 'zorv-assistant-language'
export const STORAGE_INSTALLATION_ID = 'zorv-assistant-installation-id'
