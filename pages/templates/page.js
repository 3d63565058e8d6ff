// What both pages do alike: their texts in the browser's language (English or
// French, from the computer's translation table), sizes in its words, and
// their element of the page by id.
const KestrowPage = (() => {
  'use strict';
  const texts = JSON.parse(document.getElementById('texts').textContent);
  const language = /^fr\b/i.test(navigator.language || '') ? 'fr' : 'en';
  document.documentElement.lang = language;
  const T = (key, ...values) =>
    (texts[language][key] || texts.en[key] || key).replace(/%(\d)/g, (all, n) => String(values[n - 1] ?? all));
  const $ = id => document.getElementById(id);

  function size(bytes) {
    const units = language === 'fr' ? ['o', 'Ko', 'Mo', 'Go'] : ['B', 'KB', 'MB', 'GB'];
    let value = bytes;
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) {
      value /= 1000;
      unit += 1;
    }
    const shown = unit === 0 ? String(value) : value.toFixed(value < 10 ? 1 : 0);
    return (language === 'fr' ? shown.replace('.', ',') + '\u00a0' : shown + ' ') + units[unit];
  }

  function say(text, kind) {
    $('state').textContent = text;
    $('state').className = kind || '';
  }

  // The fragment, read once and taken out of the address bar: a reload or a
  // shared screen shows no key and no ticket.
  function takeFragment() {
    const fragment = new URLSearchParams(location.hash.slice(1));
    history.replaceState(null, '', location.pathname + location.search);
    return fragment;
  }

  // Where the page's own objects are: its folder in the bucket, same origin.
  const base = location.pathname.slice(0, location.pathname.lastIndexOf('/') + 1);

  return { language, T, $, size, say, takeFragment, base };
})();
