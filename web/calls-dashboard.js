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

// The list's refresh while a call is in processing, or a deletion, takes a
// card's buttons away under a resting pointer.
window.keepTooltipsWithTheirButtons('#calls-dashboard');
