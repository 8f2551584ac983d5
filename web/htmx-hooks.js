// The copilot page's hooks into how htmx works inside, as of the htmx
// release web/package.json pins (4.0.0-alpha8). Each relies on something
// htmx does that is no promise of its public interface; the copilot page
// hook tests (browser and window) check that htmx still does it, so that an
// upgrade that changes it fails there and not silently in a long call.
var htmxHooks = (function () {
  'use strict';

  // For the length of every swap htmx parks the elements it preserves in a
  // hidden element it puts right after <body>. While <body> is the last
  // element of the document, each swap makes it stop and then start being
  // ":last-child" again, and WebKit restyles everything below it both times:
  // in a long call the whole transcript, several times a second (in the
  // window, 110 ms a swap at 1,000 entries). A hidden element kept after
  // <body> holds the last place for good, and the parking costs nothing.
  function keepBodyOffTheEnd() {
    if (document.body && !document.body.nextElementSibling) {
      document.documentElement.appendChild(document.createElement('template'));
    }
  }

  // The program sends the talk-ratio card after every transcript event, and
  // a partial transcript never changes it. Swapped in again all the same, the
  // card is repainted, and in the window (painted on the CPU) that repaint
  // joins the transcript's into one rectangle over both columns. A card that
  // would come back unchanged is left standing: the WebSocket extension asks
  // before it applies a message (a cancellable "htmx:before:ws:message" whose
  // detail holds the envelope as sent). Nothing on the page changes the card
  // by itself, so the last markup swapped in is what it shows.
  function skipUnchangedRatio() {
    var shown = { bar: null, markup: null };
    document.addEventListener('htmx:before:ws:message', function (event) {
      var envelope = event.detail && event.detail.envelope;
      if (!envelope || envelope.target !== '#speaker-ratio-bar' || envelope.swap !== 'innerHTML') return;
      var bar = document.getElementById('speaker-ratio-bar');
      if (bar && bar === shown.bar && envelope.payload === shown.markup) {
        event.preventDefault();
        return;
      }
      shown = { bar: bar, markup: envelope.payload };
    });
  }

  return { keepBodyOffTheEnd: keepBodyOffTheEnd, skipUnchangedRatio: skipUnchangedRatio };
})();
