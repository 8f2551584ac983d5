// Calls dashboard: the delete confirmation dialog.
//
// The server answers a dashboard deletion with out-of-band fragments (the new
// call count, or the welcome hero when no call is left); each replaces the
// element of the page that has the same id.
window.showDeleteModal = function (callId, callTitle) {
  var modal = document.getElementById('delete-modal');
  document.getElementById('delete-modal-title').textContent = callTitle;

  // A fresh copy of the button drops the listener of an earlier opening, so
  // one confirmation sends one request.
  var stale = document.getElementById('delete-modal-confirm');
  var confirmButton = stale.cloneNode(true);
  stale.parentNode.replaceChild(confirmButton, stale);

  confirmButton.addEventListener('click', function () {
    fetch('/api/calls/' + encodeURIComponent(callId), {
      method: 'DELETE',
      headers: { 'HX-Request': 'true' },
    })
      .then(function (response) {
        if (!response.ok) return;
        var card = document.getElementById('call-card-' + callId);
        if (card) {
          card.style.transition = 'opacity 0.3s ease, transform 0.3s ease';
          card.style.opacity = '0';
          card.style.transform = 'translateX(-20px)';
          setTimeout(function () {
            card.remove();
          }, 300);
        }
        return response.text().then(function (html) {
          if (!html.trim()) return;
          var holder = document.createElement('div');
          holder.innerHTML = html;
          htmx.process(holder);
          holder.querySelectorAll('[hx-swap-oob]').forEach(function (fragment) {
            var current = document.getElementById(fragment.id);
            if (current) current.outerHTML = fragment.outerHTML.replace(' hx-swap-oob="true"', '');
          });
        });
      })
      .catch(function (err) {
        console.error('Delete failed:', err);
      })
      .finally(function () {
        modal.close();
      });
  });

  window.showModalLocked(modal);
};

// ---- tooltips ------------------------------------------------------------------
// One set of listeners per document, however often this script runs.
if (!window.callsTooltipsKept) {
  window.callsTooltipsKept = true;
  (function () {
    // The browser's own tooltip, from a title, is looked at again only when the
    // pointer moves: in the window it stayed on screen after a list update
    // replaced or removed its button under a resting pointer (here: the list's
    // refresh while a call is in processing, a deletion). While the pointer
    // is on a button of the list its title is held back and the page
    // draws the tooltip itself, which goes with the button.
    var TOOLTIP_DELAY_MS = 500;

    function keepTooltipsWithTheirButtons(scope) {
      var owner = null; // the element under the pointer whose title is held back
      var tip = null;
      var timer = 0;
      var watcher = null;

      function hideTip() {
        clearTimeout(timer);
        timer = 0;
        if (tip) tip.remove();
        tip = null;
      }

      function release() {
        hideTip();
        if (watcher) watcher.disconnect();
        watcher = null;
        if (owner) {
          owner.setAttribute('title', owner.getAttribute('data-tip'));
          owner.removeAttribute('data-tip');
        }
        owner = null;
      }

      function showTip() {
        timer = 0;
        if (!owner || !owner.isConnected) return;
        tip = document.createElement('div');
        tip.setAttribute('role', 'tooltip');
        tip.className =
          'fixed z-50 pointer-events-none max-w-xs px-2 py-1 rounded-md text-xs text-surface-100 bg-surface-800 border border-surface-700 shadow-lg';
        tip.textContent = owner.getAttribute('data-tip');
        document.body.appendChild(tip);
        var at = owner.getBoundingClientRect();
        var size = tip.getBoundingClientRect();
        var left = Math.max(4, Math.min(at.left + (at.width - size.width) / 2, window.innerWidth - size.width - 4));
        var top = at.top - size.height - 6;
        if (top < 4) top = at.bottom + 6;
        tip.style.left = left + 'px';
        tip.style.top = top + 'px';
      }

      document.addEventListener(
        'mouseover',
        function (event) {
          var el = event.target.closest ? event.target.closest('[title], [data-tip]') : null;
          if (el === owner) return;
          release();
          // An element copied while its title was held back has only data-tip.
          var text = el ? el.getAttribute('title') || el.getAttribute('data-tip') : '';
          if (!text || !el.closest(scope)) return;
          owner = el;
          el.setAttribute('data-tip', text);
          if (!el.hasAttribute('aria-label')) el.setAttribute('aria-label', text);
          // Gone before the engine looks for its own tooltip, after this event;
          // the label keeps the button's name.
          el.removeAttribute('title');
          timer = setTimeout(showTip, TOOLTIP_DELAY_MS);
          // Whatever takes the button out of the page takes its tooltip along.
          watcher = new MutationObserver(function () {
            if (owner && !owner.isConnected) release();
          });
          watcher.observe(document.body, { childList: true, subtree: true });
        },
        true,
      );
      document.addEventListener(
        'mouseout',
        function (event) {
          if (owner && !owner.contains(event.relatedTarget)) release();
        },
        true,
      );
      // A press ends the tooltip; the title stays held back until the pointer
      // leaves, or the engine would show its own at the next move.
      document.addEventListener('pointerdown', hideTip, true);
    }

    keepTooltipsWithTheirButtons('#calls-dashboard');
  })();
}
