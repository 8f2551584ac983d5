// Copilot page: starts and ends calls, keeps the level meters and the call
// duration current from the telemetry stream, and looks after the live
// panel around what the WebSocket extension swaps in (the transcript's
// scroll position, errors the user must see).
(function () {
  'use strict';

  var byId = function (id) {
    return document.getElementById(id);
  };

  // The meters show -60..0 dBFS; the stream sends -60 for silence.
  var FLOOR_DB = -60;
  // How close to the bottom (px) still counts as "following" the transcript.
  var FOLLOW_SLACK = 48;
  // Server error texts are shown to the user; keep a hostile one short.
  var MAX_ERROR_TEXT = 300;

  var busy = false; // a start or stop request is in flight
  var monitoring = false; // this page asked for level monitoring
  var monitoringStart = null; // the start request of the current run
  var panelsGone = false; // the setup panel has left the document
  var lastTelemetryActive = null;
  var followTranscript = true;
  var mainEl = null;

  function setupPanel() {
    return byId('setup-panel');
  }
  function livePanel() {
    return byId('active-panel');
  }
  function liveShown() {
    return !livePanel().classList.contains('hidden');
  }

  // ---- requests --------------------------------------------------------

  // POSTs form fields; resolves with the parsed JSON answer, rejects with
  // the server's own error text.
  function post(path, fields) {
    var body = new URLSearchParams();
    Object.keys(fields || {}).forEach(function (key) {
      body.append(key, fields[key]);
    });
    return fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: body.toString(),
    }).then(
      function (res) {
        return res.text().then(function (text) {
          if (!res.ok) {
            var reason = text.trim() || res.status + ' ' + res.statusText;
            throw new Error(reason.slice(0, MAX_ERROR_TEXT));
          }
          try {
            return JSON.parse(text);
          } catch (e) {
            return {};
          }
        });
      },
      function () {
        throw new Error('the program did not answer');
      },
    );
  }

  function audioFields() {
    return {
      mic_device: byId('mic-select').value,
      system_audio: byId('system-audio-select').value,
    };
  }

  // What the setup panel says about the call. A chosen playbook names the
  // kind of call and what to help with (its checklist); without one the
  // hidden fields speak, and "Just Start" leaves the rest to the service.
  function callFields(yolo) {
    var nature = byId('call-nature').value;
    var help = byId('help-required').value;
    var chosen = document.querySelector('input[name="playbook"]:checked');
    if (chosen && !yolo) {
      nature = byId('call-type').value || chosen.dataset.callType || 'discovery';
      var items = (chosen.dataset.checklist || '')
        .split('|')
        .map(function (s) {
          return s.trim();
        })
        .filter(Boolean);
      if (items.length) help = items.join('; ');
    }
    var speakers = typeof window.getSetupMaxSpeakers === 'function' ? window.getSetupMaxSpeakers() : 4;
    return {
      call_nature: nature,
      help_required: help,
      call_context: byId('call-context').value,
      max_speakers: String(speakers),
      yolo: yolo ? 'true' : 'false',
    };
  }

  // ---- errors ------------------------------------------------------------

  function showError(text) {
    var box = byId('copilot-error');
    if (!box) {
      box = document.createElement('div');
      box.id = 'copilot-error';
      box.setAttribute('role', 'alert');
      box.className =
        'alert alert-error fixed top-4 left-1/2 -translate-x-1/2 z-50 max-w-xl shadow-lg text-sm flex items-start gap-3';
      var message = document.createElement('span');
      message.id = 'copilot-error-text';
      message.className = 'flex-1 break-words';
      var close = document.createElement('button');
      close.type = 'button';
      close.className = 'btn btn-ghost btn-xs';
      close.textContent = 'Dismiss';
      close.addEventListener('click', clearError);
      box.appendChild(message);
      box.appendChild(close);
      document.body.appendChild(box);
    }
    byId('copilot-error-text').textContent = text;
  }

  function clearError() {
    var box = byId('copilot-error');
    if (box) box.remove();
  }

  // ---- level monitoring ----------------------------------------------------

  function startMonitoring() {
    if (panelsGone) return Promise.resolve();
    monitoring = true;
    monitoringStart = post('/api/monitoring/start', audioFields()).catch(function (err) {
      monitoring = false;
      showError('Audio levels are unavailable: ' + err.message);
    });
    return monitoringStart;
  }

  // The stop follows the start's answer: sent at once, it could overtake
  // the start on another connection and leave the capture running.
  function stopMonitoring() {
    if (!monitoring) return Promise.resolve();
    monitoring = false;
    return Promise.resolve(monitoringStart).then(function () {
      return post('/api/monitoring/stop', {}).catch(function () {
        // Starting a session ends monitoring on the program's side anyway.
      });
    });
  }

  // Whatever takes the setup panel out of the document (signing out puts
  // the sign-in page in the body, and no pagehide follows) ends the capture
  // that fed its meters, and the stream that drove them. Only the panel's
  // ancestors are watched: the live updates elsewhere cost nothing here.
  function endWithPanel(stream) {
    var panel = setupPanel();
    var observer = new MutationObserver(function () {
      if (panel.isConnected) return;
      observer.disconnect();
      panelsGone = true;
      if (stream) stream.close();
      stopMonitoring();
    });
    for (var node = panel.parentNode; node; node = node.parentNode) {
      observer.observe(node, { childList: true });
    }
  }

  // A new device takes effect only in a new monitoring run.
  function restartMonitoring() {
    if (liveShown() || busy) return;
    stopMonitoring().then(startMonitoring);
  }

  // ---- panels ----------------------------------------------------------------

  function showLive() {
    setupPanel().classList.add('hidden');
    livePanel().classList.remove('hidden');
    mainEl.dataset.activeSession = 'true';
    followTranscript = true;
  }

  function showSetup() {
    livePanel().classList.add('hidden');
    setupPanel().classList.remove('hidden');
    mainEl.dataset.activeSession = 'false';
    byId('duration-text').textContent = '00:00';
  }

  function setButtonsDisabled(disabled) {
    ['yolo-start-btn', 'start-copilot-btn', 'stop-copilot-btn'].forEach(function (id) {
      var b = byId(id);
      if (b) b.disabled = disabled;
    });
  }

  function startCall(yolo) {
    if (busy) return Promise.resolve();
    busy = true;
    setButtonsDisabled(true);
    clearError();
    var fields = Object.assign(audioFields(), callFields(yolo));
    return stopMonitoring()
      .then(function () {
        return post('/api/copilot/start', fields);
      })
      .then(showLive, function (err) {
        showError('Could not start the call: ' + err.message);
        return startMonitoring();
      })
      .finally(function () {
        busy = false;
        setButtonsDisabled(false);
      });
  }

  function endCall() {
    if (busy) return Promise.resolve();
    busy = true;
    setButtonsDisabled(true);
    clearError();
    return post('/api/copilot/stop', {})
      .then(
        function () {
          showSetup();
          return startMonitoring();
        },
        function (err) {
          showError('Could not end the call: ' + err.message);
        },
      )
      .finally(function () {
        busy = false;
        setButtonsDisabled(false);
      });
  }

  // ---- telemetry ----------------------------------------------------------------

  // The page is written only where what it shows changes: each write lays
  // out and repaints the panel around it, and the telemetry comes five
  // times a second for as long as the page is open.
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // Bar and text move in whole dB, the steps the text shows.
  function showLevel(barId, textId, level) {
    if (typeof level !== 'number' || !isFinite(level)) level = FLOOR_DB;
    var db = Math.round(Math.min(0, Math.max(FLOOR_DB, level)));
    var width = ((db - FLOOR_DB) / -FLOOR_DB) * 100 + '%';
    var bar = byId(barId);
    if (bar.style.width !== width) bar.style.width = width;
    setText(byId(textId), db <= FLOOR_DB ? '-- dB' : db + ' dB');
  }

  function formatDuration(seconds) {
    var s = Math.max(0, Math.floor(seconds));
    var h = Math.floor(s / 3600);
    var m = Math.floor((s % 3600) / 60);
    var pad = function (n) {
      return (n < 10 ? '0' : '') + n;
    };
    return (h > 0 ? h + ':' : '') + pad(m) + ':' + pad(s % 60);
  }

  function onTelemetry(event) {
    var t;
    try {
      t = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (!t || typeof t !== 'object' || t.connected) return;
    showLevel('mic-meter-bar', 'mic-level-text', t.micLevel);
    showLevel('system-meter-bar', 'system-level-text', t.systemLevel);
    // A call started or ended elsewhere (another window on this page): follow
    // the change, never a stale report of the state this page just left.
    var active = t.active === true && t.copilotMode === true;
    if (lastTelemetryActive !== null && active !== lastTelemetryActive && !busy) {
      if (active && !liveShown()) {
        stopMonitoring();
        showLive();
      } else if (!active && liveShown()) {
        showSetup();
        startMonitoring();
      }
    }
    lastTelemetryActive = active;
    if (t.active && typeof t.duration === 'number' && liveShown()) {
      setText(byId('duration-text'), formatDuration(t.duration));
    }
  }

  // ---- transcript scrolling ------------------------------------------------------

  // Where the transcript was last seen: a scroll event that finds it there
  // (or further down) is ours, even when entries have arrived since and the
  // end has moved on; only a move up is the reader's.
  var autoScrollTop = 0;

  function scrollTranscriptToEnd() {
    var box = byId('transcript-container');
    box.scrollTop = box.scrollHeight;
    autoScrollTop = box.scrollTop;
  }

  // Reading scrollHeight lays the page out; done at once for every pushed
  // fragment it costs a layout each, so it waits for the next frame, which
  // lays out anyway, and one frame serves every fragment before it.
  var scrollPending = false;
  function scrollTranscriptSoon() {
    if (scrollPending) return;
    scrollPending = true;
    requestAnimationFrame(function () {
      scrollPending = false;
      if (followTranscript) scrollTranscriptToEnd();
    });
  }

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
    // Drawn once like any changed block: the observer below sees these moves.
    block.style.containIntrinsicHeight = 'auto none';
    var oldest = loose.slice(loose.length - FOLD_BLOCK).reverse();
    box.insertBefore(block, oldest[0]);
    block.append.apply(block, oldest);
  }

  // Where a reader who scrolled up is: the entry at the top of the view and
  // how far below the view's top edge it starts. Text wraps anew at another
  // width and every entry above changes its height; left alone, the same
  // scroll offset then shows another part of the call (in WebKit, which does
  // not anchor the scroll), so a resize puts this entry back where it was.
  var readerPlace = null;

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

  function keepReaderPlace(box) {
    var entry = entryAtTop(box);
    readerPlace = entry ? { entry: entry, offset: entry.getBoundingClientRect().top - viewTop(box) } : null;
  }

  // After a resize: a follower back at the newest entry, a reader back at
  // the entry they were reading.
  function restorePlace(box) {
    if (followTranscript) {
      scrollTranscriptToEnd();
    } else if (readerPlace && readerPlace.entry.isConnected) {
      box.scrollTop += readerPlace.entry.getBoundingClientRect().top - viewTop(box) - readerPlace.offset;
      autoScrollTop = box.scrollTop;
    }
  }

  function watchTranscript() {
    var box = byId('transcript-container');
    // The size the transcript was last laid out at, as the resize observer
    // below saw it.
    var width = 0;
    var height = 0;
    box.addEventListener('scroll', function () {
      // A scroll the engine made for a new size (the offset clamped to a
      // shorter transcript) is nobody's reading: the resize observer,
      // about to run, puts the view back.
      if (box.clientWidth !== width || box.clientHeight !== height) return;
      if (box.scrollHeight - box.scrollTop - box.clientHeight <= FOLLOW_SLACK) {
        followTranscript = true;
      } else if (box.scrollTop < autoScrollTop - 1) {
        followTranscript = false;
      }
      autoScrollTop = box.scrollTop;
      if (followTranscript) readerPlace = null;
      else keepReaderPlace(box);
    });
    // Entries arrive as appended, replaced or rewritten nodes; whichever it
    // is, a reader at the bottom stays there.
    new MutationObserver(function (records) {
      var folded = false;
      for (var i = 0; i < records.length; i++) {
        var target = records[i].target;
        if (target === box) {
          if (!folded && records[i].addedNodes.length) {
            foldTranscript(box);
            folded = true;
          }
        } else {
          var block = (target.nodeType === 1 ? target : target.parentElement).closest('.transcript-block');
          if (block) drawOnce(block);
        }
      }
      if (followTranscript) scrollTranscriptSoon();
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
      restorePlace(box);
    }).observe(box);
    document.addEventListener('copilot:forceScroll', function () {
      followTranscript = true;
      scrollTranscriptToEnd();
    });
  }

  // ---- unchanged pushes ---------------------------------------------------------

  // The program sends the talk-ratio card after every transcript event, and
  // a partial transcript never changes it. Swapped in again all the same, the
  // card is repainted, and in the window (painted on the CPU) that repaint
  // joins the transcript's into one rectangle over both columns. A card that
  // would come back unchanged is left standing. Nothing on the page changes
  // the card by itself, so the last markup swapped in is what it shows.
  var ratioShown = { bar: null, markup: null };
  function skipUnchangedRatio(event) {
    var envelope = event.detail && event.detail.envelope;
    if (!envelope || envelope.target !== '#speaker-ratio-bar' || envelope.swap !== 'innerHTML') return;
    var bar = byId('speaker-ratio-bar');
    if (bar && bar === ratioShown.bar && envelope.payload === ratioShown.markup) {
      event.preventDefault();
      return;
    }
    ratioShown = { bar: bar, markup: envelope.payload };
  }

  // ---- prompt cards ---------------------------------------------------------------

  // The insight panel comes whole with every change (a tick, a pin, a new
  // prompt), and each card in it carries the slide-in of a new card. Only a
  // card that was not in the panel before plays it; one already shown stays
  // still. A card is known by its prompt id and its text.
  var shownPrompts = {};

  function promptKey(card) {
    var dismiss = card.querySelector('[hx-vals*="delete-prompt"]');
    var id = '';
    try {
      id = String(JSON.parse(dismiss.getAttribute('hx-vals'))['prompt-id']);
    } catch (e) {
      // No id to go by: the text alone tells the card.
    }
    var text = card.querySelector('p');
    return id + '\n' + (text ? text.textContent : '');
  }

  function calmKnownCards(panel) {
    var shown = {};
    panel.querySelectorAll('.animate-slide-in').forEach(function (card) {
      var key = promptKey(card);
      if (shownPrompts[key]) card.style.animation = 'none';
      shown[key] = true;
    });
    shownPrompts = shown;
  }

  // Runs before the swapped-in panel is first drawn, so a known card never
  // starts to move.
  function watchInsights() {
    var panel = byId('insights-container');
    if (!panel) return;
    calmKnownCards(panel);
    new MutationObserver(function () {
      calmKnownCards(panel);
    }).observe(panel, { childList: true });
  }

  // ---- start-up -----------------------------------------------------------------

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

  function init() {
    mainEl = document.querySelector('main[data-active-session]');
    if (!mainEl || !setupPanel() || !livePanel()) return;
    keepBodyOffTheEnd();

    byId('yolo-start-btn').addEventListener('click', function () {
      startCall(true);
    });
    byId('start-copilot-btn').addEventListener('click', function () {
      startCall(false);
    });
    byId('stop-copilot-btn').addEventListener('click', endCall);
    byId('mic-select').addEventListener('change', restartMonitoring);
    byId('system-audio-select').addEventListener('change', restartMonitoring);

    watchTranscript();
    watchInsights();
    // Panel updates swap prompt buttons away under a resting pointer.
    window.keepTooltipsWithTheirButtons('#insights-container');
    document.addEventListener('htmx:before:ws:message', skipUnchangedRatio);
    // A live button pressed while the socket is reconnecting would do nothing.
    document.addEventListener('htmx:wsSendError', function () {
      showError('Not connected to the live call; try again in a moment.');
    });

    var stream = null;
    if (typeof EventSource === 'function') {
      stream = new EventSource('/api/telemetry/stream');
      stream.onmessage = onTelemetry;
    }

    if (mainEl.dataset.activeSession !== 'true') startMonitoring();
    endWithPanel(stream);

    // Leaving the page ends the capture that only fed its meters.
    window.addEventListener('pagehide', function () {
      if (!monitoring) return;
      monitoring = false;
      if (navigator.sendBeacon) navigator.sendBeacon('/api/monitoring/stop');
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
