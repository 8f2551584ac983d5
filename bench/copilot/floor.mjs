// The floor of the live page: the least a page can do to show the same
// turns. It takes the same messages from the program's socket, puts each
// turn's entry at the end of a transcript styled as the copilot page's (the
// same stylesheet and container classes, so the text lays out alike),
// rewrites a turn's text where the program sends it, and follows the newest
// entry. Nothing else: no htmx, no blocks, no other panel. What the copilot
// page costs beyond it is the page's own doing.
//
// Loaded over a plain page of the program's origin (its socket and session
// cookie are same-origin), by writing the document anew: nothing of the
// page it replaces keeps running.

// A path the program answers with a plain page and no script.
export const FLOOR_PATH = '/bench-floor';

const html = `<!doctype html><html lang="en" data-theme="dark"><head><meta charset="UTF-8">
<link rel="stylesheet" href="/static/tailwind.css?v=10"><title>floor</title></head>
<body class="h-screen flex flex-col bg-surface-950 overflow-hidden">
<div id="transcript-container" class="flex-1 min-h-0 overflow-y-auto p-4 space-y-3"></div>
<script>
(function () {
  var box = document.getElementById('transcript-container');
  var pending = false;
  function follow() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(function () {
      pending = false;
      box.scrollTop = box.scrollHeight;
    });
  }
  var ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '/api/copilot/ws');
  window.__floorOpen = false;
  ws.onopen = function () { window.__floorOpen = true; };
  ws.onmessage = function (e) {
    var m;
    try { m = JSON.parse(e.data); } catch (err) { return; }
    if (!m || typeof m.target !== 'string') return;
    if (m.target === '#transcript-container') {
      if (m.swap === 'innerHTML') box.innerHTML = m.payload;
      else box.insertAdjacentHTML('beforeend', m.payload);
    } else if (m.target.indexOf('#transcript-') === 0) {
      var el = document.getElementById(m.target.slice(1));
      if (!el) return;
      if (m.swap === 'outerHTML') el.outerHTML = m.payload;
      else el.innerHTML = m.payload;
    } else {
      return;
    }
    follow();
  };
})();
</script></body></html>`;

// Runs in the page: replaces the document with the floor.
function writeFloor(text) {
  document.open();
  document.write(text);
  document.close();
  return true;
}

// Puts the floor in the viewer's page once a call is under way.
export async function showFloor(view, until) {
  await view.goto(FLOOR_PATH);
  await view.evaluate(writeFloor, html);
  await until(() => view.evaluate(() => window.__floorOpen === true), 'the floor page to connect');
}
