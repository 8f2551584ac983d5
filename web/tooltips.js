// Tooltips of titled buttons in parts of a page that are swapped or refreshed
// (a live panel, a polled list or content).
//
// The browser's own tooltip, from a title, is looked at again only when the
// pointer moves: in the window it stayed on screen after an update replaced
// or removed its button under a resting pointer. While the pointer is on a
// titled element of such a part its title is held back and the page draws
// the tooltip itself, which goes with the element.
//
// window.keepTooltipsWithTheirButtons(scope) adds the part that `scope`
// selects; one set of listeners serves every part, however often a page
// script asks.
if (!window.keepTooltipsWithTheirButtons) {
  (function () {
    var TOOLTIP_DELAY_MS = 500;
    var scopes = [];
    var owner = null; // the element under the pointer whose title is held back
    var tip = null;
    var timer = 0;
    var watcher = null;

    function inScope(el) {
      for (var i = 0; i < scopes.length; i++) {
        if (el.closest(scopes[i])) return true;
      }
      return false;
    }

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

    function listen() {
      document.addEventListener(
        'mouseover',
        function (event) {
          var el = event.target.closest ? event.target.closest('[title], [data-tip]') : null;
          if (el === owner) return;
          release();
          // An element copied while its title was held back has only data-tip.
          var text = el ? el.getAttribute('title') || el.getAttribute('data-tip') : '';
          if (!text || !inScope(el)) return;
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

    window.keepTooltipsWithTheirButtons = function (scope) {
      if (scopes.indexOf(scope) !== -1) return;
      scopes.push(scope);
      if (scopes.length === 1) listen();
    };
  })();
}
