// The live transcript of the copilot page: keeps a follower at the newest
// entry and a reader where they read, whatever arrives and however the
// window is resized, and keeps a long call cheap to lay out and draw.
//
// transcriptView(box) watches the container `box` for good. Entries come as
// the WebSocket extension swaps them in; its one observer turns what changed
// into append() (entries added at the end) and update(node) (something in
// an entry changed). The page has one call: follow(), from the next arrival
// on. A "copilot:forceScroll" event on the document (the program's scroll
// script) follows and goes to the newest entry at once.
var transcriptView = (function () {
  'use strict';

  // How close to the bottom (px) still counts as "following" the transcript.
  var FOLLOW_SLACK = 48;

  // Each change to the newest entry lays the transcript out again, and the
  // engine goes over every child of the container to do it: in an hour's
  // call, thousands. Older entries are therefore moved, a block at a time,
  // into a wrapper that spaces them as the container does; the container
  // keeps a few dozen children however long the call, and each entry keeps
  // its id, so the updates the program sends for it still find it.
  //
  // Even so, each frame that scrolled the transcript went over every old
  // entry again (the engine works out what the scrolled content overflows,
  // and a pointer resting on the page hit-tests it after each scroll): late
  // in a call, most of the page's work. A block off screen is therefore
  // skipped (content-visibility) and takes the height the engine remembers
  // from the last time it was drawn. Every block is drawn as it is for one
  // frame when it is made, when an entry in it changes and when the
  // transcript changes width, so that height is its own: the scroll height,
  // the scroll bar and a reader scrolling back up see the same transcript.
  var FOLD_BLOCK = 50;

  function drawOnce(block) {
    var turn = (block.drawTurn || 0) + 1;
    block.drawTurn = turn;
    block.style.contentVisibility = 'visible';
    // The height is taken after the layout of the next frame; the frame
    // after that may skip the block again. A transcript out of the layout
    // (its panel hidden) gives no height, and its blocks stay drawn.
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        if (block.drawTurn === turn && block.checkVisibility()) block.style.contentVisibility = 'auto';
      });
    });
  }

  function foldTranscript(box) {
    // The entries after the last wrapper, newest first.
    var loose = [];
    for (var el = box.lastElementChild; el && el.classList.contains('transcript-entry'); el = el.previousElementSibling) {
      loose.push(el);
    }
    // The newest FOLD_BLOCK stay loose: they are the ones that change.
    if (loose.length < 2 * FOLD_BLOCK) return;
    // Moving nodes drops a selection in them: a reader copying a passage
    // keeps it, and the next arrival folds instead.
    var selection = window.getSelection();
    if (selection && !selection.isCollapsed && box.contains(selection.anchorNode)) return;
    var block = document.createElement('div');
    block.className = 'transcript-block space-y-3';
    // Drawn once like any changed block: the observer sees these moves.
    block.style.containIntrinsicHeight = 'auto none';
    var oldest = loose.slice(loose.length - FOLD_BLOCK).reverse();
    box.insertBefore(block, oldest[0]);
    block.append.apply(block, oldest);
  }

  function viewTop(box) {
    return box.getBoundingClientRect().top + box.clientTop;
  }

  // The first element of `list` whose bottom lies below `top`; the list is
  // in document order, one under another.
  function firstBelow(list, top) {
    var lo = 0;
    var hi = list.length - 1;
    if (hi < 0) return null;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (list[mid].getBoundingClientRect().bottom > top) hi = mid;
      else lo = mid + 1;
    }
    return list[lo];
  }

  function entryAtTop(box) {
    var top = viewTop(box);
    var el = firstBelow(box.children, top);
    if (el && el.classList.contains('transcript-block')) el = firstBelow(el.children, top);
    return el && el.classList.contains('transcript-entry') ? el : null;
  }

  return function (box) {
    var following = true;
    // Where the transcript was last seen: a scroll event that finds it there
    // (or further down) is ours, even when entries have arrived since and
    // the end has moved on; only a move up is the reader's.
    var autoScrollTop = 0;
    var scrollPending = false;
    // Where a reader who scrolled up is: the entry at the top of the view
    // and how far below the view's top edge it starts. Text wraps anew at
    // another width and every entry above changes its height; left alone,
    // the same scroll offset then shows another part of the call (in
    // WebKit, which does not anchor the scroll), so a resize puts this entry
    // back where it was.
    var readerPlace = null;
    // The size the transcript was last laid out at, as the resize observer
    // below saw it.
    var width = 0;
    var height = 0;

    function scrollToEnd() {
      box.scrollTop = box.scrollHeight;
      autoScrollTop = box.scrollTop;
    }

    // Reading scrollHeight lays the page out; done at once for every pushed
    // fragment it costs a layout each, so it waits for the next frame, which
    // lays out anyway, and one frame serves every fragment before it.
    function scrollSoon() {
      if (scrollPending) return;
      scrollPending = true;
      requestAnimationFrame(function () {
        scrollPending = false;
        if (following) scrollToEnd();
      });
    }

    function keepReaderPlace() {
      var entry = entryAtTop(box);
      readerPlace = entry ? { entry: entry, offset: entry.getBoundingClientRect().top - viewTop(box) } : null;
    }

    // After a resize: a follower back at the newest entry, a reader back at
    // the entry they were reading.
    function restorePlace() {
      if (following) {
        scrollToEnd();
      } else if (readerPlace && readerPlace.entry.isConnected) {
        box.scrollTop += readerPlace.entry.getBoundingClientRect().top - viewTop(box) - readerPlace.offset;
        autoScrollTop = box.scrollTop;
      }
    }

    function append() {
      foldTranscript(box);
    }

    function update(node) {
      var block = (node.nodeType === 1 ? node : node.parentElement).closest('.transcript-block');
      if (block) drawOnce(block);
    }

    function follow() {
      following = true;
    }

    box.addEventListener('scroll', function () {
      // A scroll the engine made for a new size (the offset clamped to a
      // shorter transcript) is nobody's reading: the resize observer,
      // about to run, puts the view back.
      if (box.clientWidth !== width || box.clientHeight !== height) return;
      if (box.scrollHeight - box.scrollTop - box.clientHeight <= FOLLOW_SLACK) {
        following = true;
      } else if (box.scrollTop < autoScrollTop - 1) {
        following = false;
      }
      autoScrollTop = box.scrollTop;
      if (following) readerPlace = null;
      else keepReaderPlace();
    });
    // Entries arrive as appended, replaced or rewritten nodes; whichever it
    // is, a reader at the bottom stays there. One fold per batch of records
    // is enough: it takes every loose entry there is.
    new MutationObserver(function (records) {
      var appended = false;
      for (var i = 0; i < records.length; i++) {
        var target = records[i].target;
        if (target === box) {
          if (!appended && records[i].addedNodes.length) {
            append();
            appended = true;
          }
        } else {
          update(target);
        }
      }
      if (following) scrollSoon();
    }).observe(box, { childList: true, subtree: true, characterData: true });
    // Text wraps anew at another width: every block is drawn at it, and the
    // view is put back before the frame is painted.
    new ResizeObserver(function () {
      var w = box.clientWidth;
      var h = box.clientHeight;
      if (w === width && h === height) return;
      var rewrapped = w !== width;
      width = w;
      height = h;
      // A hidden transcript has no layout to keep a place in.
      if (!w) return;
      if (rewrapped) box.querySelectorAll('.transcript-block').forEach(drawOnce);
      restorePlace();
    }).observe(box);
    // Several times a second the program sends a new turn as an entry to
    // append and each change of a turn's text as the text to put in place.
    // The extension's general swap costs each of them as much script again as
    // the insertion itself (in a long call, most of the time from a message's
    // arrival to its entry on the page); placed here they cost the insertion,
    // and the entry's speaker button is handed to htmx as any swapped-in
    // content is. Anything else is the extension's.
    var TEXT_TARGET = /^#transcript-text-\d+$/;
    document.addEventListener('htmx:before:ws:message', function (event) {
      var envelope = event.detail && event.detail.envelope;
      if (!envelope || typeof envelope.payload !== 'string' || !box.isConnected) return;
      if (envelope.target === '#' + box.id && envelope.swap === 'beforeend') {
        var template = document.createElement('template');
        template.innerHTML = envelope.payload;
        var added = Array.prototype.slice.call(template.content.children);
        box.appendChild(template.content);
        added.forEach(function (el) {
          htmx.process(el);
        });
        event.preventDefault();
      } else if (envelope.swap === 'innerHTML' && TEXT_TARGET.test(envelope.target)) {
        // Text for a turn the page does not show has nowhere to go: the
        // extension would put it in the live panel itself, in place of
        // everything there.
        var text = document.getElementById(envelope.target.slice(1));
        if (text && box.contains(text)) text.innerHTML = envelope.payload;
        event.preventDefault();
      }
    });
    document.addEventListener('copilot:forceScroll', function () {
      following = true;
      scrollToEnd();
    });

    return { follow: follow };
  };
})();
