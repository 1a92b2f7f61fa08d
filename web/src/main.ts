import './style.css'
import App from './components/App.vue'
import { startPage } from './boot'

startPage(App)
