// A modal dialog holds the page behind it still: while one is open the
// document does not scroll under it. Every way out of the dialog (its
// buttons, Escape, the backdrop, close() from a script) ends in its close
// event, which gives the page its scrolling back.
window.showModalLocked = function (dialog) {
  var root = document.documentElement;
  root.style.overflow = 'hidden';
  dialog.addEventListener(
    'close',
    function () {
      root.style.overflow = '';
    },
    { once: true },
  );
  dialog.showModal();
};
