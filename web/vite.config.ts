import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The desktop program embeds web/dist under fixed asset names: one script
// and one stylesheet, no other chunks and nothing inline.
export default defineConfig({
  plugins: [vue()],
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
        entryFileNames: 'assets/index-BXN_lDLX.js',
        chunkFileNames: 'assets/index-BXN_lDLX.js',
        assetFileNames: (asset) =>
          (asset.names ?? []).some((name) => name.endsWith('.css')) ? 'assets/index-Dz-WMTD2.css' : 'assets/[name][extname]',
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
