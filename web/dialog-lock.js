// A modal dialog holds the page behind it still: while one is open the
// document does not scroll under it. Every way out of the dialog (its
// buttons, Escape, the backdrop, close() from a script) ends in its close
// event, which gives the page its scrolling back.
//
// The lock goes on <body>, whose overflow the viewport takes over while
// <html> leaves its own alone: the page's scroller stays the viewport.
// Hidden on <html> instead, <body> (which the layout lets scroll) becomes a
// scroll box of its own, and the sticky top bars stay tied to it after the
// dialog closes, scrolling away with the page.
window.showModalLocked = function (dialog) {
  var body = document.body;
  body.style.overflow = 'hidden';
  dialog.addEventListener(
    'close',
    function () {
      body.style.overflow = '';
    },
    { once: true },
  );
  dialog.showModal();
};
