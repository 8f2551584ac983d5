// Sign-in page: the website's own pages open in the system browser, so the
// window never leaves the application. The answer does not matter.
function openExternal(url) {
  fetch('/api/open-external?url=' + encodeURIComponent(url)).catch(function () {});
}
