import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The build settings that the page shows or uses. The native build passes its
// values in a JSON file named by ZORV_PAGE_SETTINGS; the page's own tests and
// the development server take the defaults of the same settings
// (cmake/deployment.json) and the project's version.
function buildSettings(): Record<string, unknown> {
  const file = process.env.ZORV_PAGE_SETTINGS
  if (file) return JSON.parse(readFileSync(file, 'utf8'))
  const repository = (name: string) => readFileSync(fileURLToPath(new URL(`../${name}`, import.meta.url)), 'utf8')
  const version = /^project\(zorv_assistant VERSION ([^ )]+)/m.exec(repository('CMakeLists.txt'))?.[1]
  return { ...JSON.parse(repository('cmake/deployment.json')), ZORV_VERSION: version }
}
const settings = buildSettings()
function setting(name: string): string {
  const value = settings[name]
  if (typeof value !== 'string' || value === '') throw new Error(`the page build needs the build setting ${name}`)
  return value
}

// The desktop program embeds web/dist: the start page, one script and one
// stylesheet, named by their content hashes (the start page names them), no
// other chunks and nothing inline.
export default defineConfig({
  plugins: [vue()],
  // Read by src/settings.ts.
  define: {
    __ZORV_VERSION__: JSON.stringify(setting('ZORV_VERSION')),
    __ZORV_SITE_HOST__: JSON.stringify(new URL(setting('ZORV_LINK_WEBSITE')).host),
    __ZORV_COMMUNITY_GROUP__: JSON.stringify(setting('ZORV_COMMUNITY_GROUP')),
    __ZORV_SLOGAN_ZH__: JSON.stringify(setting('ZORV_SLOGAN_ZH')),
    __ZORV_SLOGAN_EN__: JSON.stringify(setting('ZORV_SLOGAN_EN')),
    __ZORV_LINK_WEBSITE__: JSON.stringify(setting('ZORV_LINK_WEBSITE')),
    __ZORV_LINK_DOWNLOAD__: JSON.stringify(setting('ZORV_LINK_DOWNLOAD')),
    __ZORV_LINK_COMMUNITY__: JSON.stringify(setting('ZORV_LINK_COMMUNITY')),
    __ZORV_LINK_DOCS__: JSON.stringify(setting('ZORV_LINK_DOCS')),
  },
  publicDir: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: (asset) =>
          (asset.names ?? []).some((name) => name.endsWith('.css')) ? 'assets/index-[hash].css' : 'assets/[name][extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
    // generous: the suite also runs beside native builds on small machines
    testTimeout: 20000,
  },
})
