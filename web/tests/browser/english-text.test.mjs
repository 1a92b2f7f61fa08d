// Every visible text of the English screens is free of Chinese apart from
// the language button "中文".
import { defineEnglishTextSuite, useServer } from './harness.mjs'

useServer()
defineEnglishTextSuite()
