// The page in English: the browser preview and the simulated desktop, with
// their screenshots.
import { defineDesktopSuite, definePreviewSuite, useServer } from './harness.mjs'

useServer()
definePreviewSuite('en', 'en-US')
defineDesktopSuite('en', 'en-US')
