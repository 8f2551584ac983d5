// Copilot page: starts and ends calls, keeps the level meters and the call
// duration current from the telemetry stream, and looks after the live
// panel around what the WebSocket extension swaps in (errors the user must
// see, prompt cards). Served as one file with the units it uses before it
// (web/CMakeLists.txt): htmx-hooks.js and copilot-transcript.js.
(function () {
  'use strict';

  var byId = function (id) {
    return document.getElementById(id);
  };

  // The meters show -60..0 dBFS; the stream sends -60 for silence.
  var FLOOR_DB = -60;
  // Server error texts are shown to the user; keep a hostile one short.
  var MAX_ERROR_TEXT = 300;

  var busy = false; // a start or stop request is in flight
  var monitoring = false; // this page asked for level monitoring
  var monitoringStart = null; // the start request of the current run
  var panelsGone = false; // the setup panel has left the document
  var lastTelemetryActive = null;
  var mainEl = null;
  var transcript = null; // the transcript view, once the page is set up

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
    transcript.follow();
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

  function init() {
    mainEl = document.querySelector('main[data-active-session]');
    if (!mainEl || !setupPanel() || !livePanel()) return;
    htmxHooks.keepBodyOffTheEnd();

    byId('yolo-start-btn').addEventListener('click', function () {
      startCall(true);
    });
    byId('start-copilot-btn').addEventListener('click', function () {
      startCall(false);
    });
    byId('stop-copilot-btn').addEventListener('click', endCall);
    byId('mic-select').addEventListener('change', restartMonitoring);
    byId('system-audio-select').addEventListener('change', restartMonitoring);

    transcript = transcriptView(byId('transcript-container'));
    watchInsights();
    // Panel updates swap prompt buttons away under a resting pointer.
    window.keepTooltipsWithTheirButtons('#insights-container');
    htmxHooks.skipUnchangedRatio();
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
