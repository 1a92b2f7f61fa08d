// Fixed data of this build of the page: the version shown in the footer and
// the maker's brand resources, from the build settings (vite.config.ts). The
// desktop program opens the brand links itself (open_brand_link); the
// addresses here serve the browser preview.
declare const __ZORV_VERSION__: string
declare const __ZORV_SITE_HOST__: string
declare const __ZORV_COMMUNITY_GROUP__: string
declare const __ZORV_SLOGAN_ZH__: string
declare const __ZORV_SLOGAN_EN__: string
declare const __ZORV_LINK_WEBSITE__: string
declare const __ZORV_LINK_DOWNLOAD__: string
declare const __ZORV_LINK_COMMUNITY__: string
declare const __ZORV_LINK_DOCS__: string

export const APP_VERSION = __ZORV_VERSION__

// The product site's host, named in the brand failure text.
export const SITE_HOST = __ZORV_SITE_HOST__
export const COMMUNITY_GROUP = __ZORV_COMMUNITY_GROUP__
export const SLOGAN_ZH = __ZORV_SLOGAN_ZH__
export const SLOGAN_EN = __ZORV_SLOGAN_EN__

export type BrandTarget = 'website' | 'download' | 'community' | 'docs'

export interface BrandLink {
  target: BrandTarget
  label: string
  href: string
}

export const BRAND_LINKS: readonly BrandLink[] = [
  { target: 'website', label: 'ZORV+ 官网', href: __ZORV_LINK_WEBSITE__ },
  { target: 'download', label: '下载 ZORV+', href: __ZORV_LINK_DOWNLOAD__ },
  { target: 'community', label: '加入交流群', href: __ZORV_LINK_COMMUNITY__ },
  { target: 'docs', label: '图文教程', href: __ZORV_LINK_DOCS__ },
]

export const STORAGE_LANGUAGE = 'zorv-assistant-language'
export const STORAGE_INSTALLATION_ID = 'zorv-assistant-installation-id'
