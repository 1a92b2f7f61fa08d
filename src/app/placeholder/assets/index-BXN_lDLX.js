const root = document.getElementById('app')
const logo = document.createElement('img')
logo.src = '/icon.png'
logo.width = 38
logo.height = 38
const title = document.createElement('h1')
title.textContent = 'ZORV助手'
root.append(logo, title)
