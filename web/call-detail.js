// Call detail page: renders the summary's Markdown, copies sections to the
// clipboard and asks the local server to delete, cancel or reprocess the call.

function escapeHtml(text) {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// Escapes first, so that the only markup in the result is the one added here.
function inlineFmt(text) {
  return escapeHtml(text)
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(/\*(.+?)\*/g, '<em>$1</em>')
    .replace(/`(.+?)`/g, '<code>$1</code>');
}

var MARKDOWN_LINE = /^(#{1,6}\s|\*\*|- |\d+\.\s|>)/m;

function renderMarkdown(text) {
  if (!text) return '';
  if (!MARKDOWN_LINE.test(text)) return '<p>' + escapeHtml(text) + '</p>';

  var out = [];
  var listOpen = false;
  var listOrdered = false;
  var quoteOpen = false;

  function closeList() {
    if (listOpen) out.push(listOrdered ? '</ol>' : '</ul>');
    listOpen = false;
  }
  function closeQuote() {
    if (quoteOpen) out.push('</blockquote>');
    quoteOpen = false;
  }
  function openList(ordered) {
    if (listOpen && listOrdered !== ordered) closeList();
    if (!listOpen) out.push(ordered ? '<ol>' : '<ul>');
    listOpen = true;
    listOrdered = ordered;
  }

  text.split('\n').forEach(function (line) {
    var quoted = line.charAt(0) === '>';
    if (!quoted) closeQuote();
    var m;
    if ((m = line.match(/^(#{1,6})\s+(.*)/))) {
      closeList();
      closeQuote();
      var level = m[1].length;
      out.push('<h' + level + '>' + inlineFmt(m[2]) + '</h' + level + '>');
    } else if (quoted) {
      closeList();
      if (!quoteOpen) out.push('<blockquote>');
      quoteOpen = true;
      out.push('<p>' + inlineFmt(line.replace(/^>\s?/, '')) + '</p>');
    } else if ((m = line.match(/^[-*]\s+(.*)/))) {
      openList(false);
      out.push('<li>' + inlineFmt(m[1]) + '</li>');
    } else if ((m = line.match(/^\d+\.\s+(.*)/))) {
      openList(true);
      out.push('<li>' + inlineFmt(m[1]) + '</li>');
    } else {
      closeList();
      if (line.trim() !== '') out.push('<p>' + inlineFmt(line) + '</p>');
    }
  });
  closeList();
  closeQuote();
  return out.join('\n');
}

function renderAllMarkdown() {
  document.querySelectorAll('[data-markdown-content]').forEach(function (el) {
    el.innerHTML = renderMarkdown(el.getAttribute('data-markdown-content'));
  });
}

document.addEventListener('DOMContentLoaded', renderAllMarkdown);
// The polled content arrives by swap. Older htmx names the event
// htmx:afterSwap, the htmx the pages load names it htmx:after:swap; and when
// the swap replaced the element that asked for it, htmx fires the event on
// the document rather than the body, so listen there.
document.addEventListener('htmx:afterSwap', renderAllMarkdown);
document.addEventListener('htmx:after:swap', renderAllMarkdown);

// The polled content comes anew every few seconds, and its titled buttons
// (retry, copy) with it, under a resting pointer.
window.keepTooltipsWithTheirButtons('#call-content');

var COPIED_ICON =
  '<svg class="w-4 h-4" fill="none" stroke="currentColor" viewBox="0 0 24 24" aria-hidden="true">' +
  '<path stroke-linecap="round" stroke-linejoin="round" stroke-width="2" d="M5 13l4 4L19 7"></path></svg>';

function sectionText(el) {
  if (el.id === 'summary-text' || el.tagName === 'P') return el.textContent.trim();
  if (el.tagName === 'UL') {
    return Array.prototype.map
      .call(el.querySelectorAll('li'), function (li, i) {
        return i + 1 + '. ' + li.textContent.trim();
      })
      .join('\n');
  }
  if (el.classList.contains('transcript-content')) {
    return Array.prototype.map
      .call(el.querySelectorAll('[data-transcript-segment]'), function (segment) {
        return (
          '[' + segmentPart(segment, 'data-time') + '] ' +
          segmentPart(segment, 'data-speaker') + ': ' +
          partText(segment.querySelector('[data-text]'))
        );
      })
      .join('\n\n');
  }
  return '';
}

function partText(el) {
  return el ? el.textContent.trim() : '';
}

function segmentPart(segment, attribute) {
  var el = segment.querySelector('[' + attribute + ']');
  if (!el) return '';
  return el.getAttribute(attribute) || partText(el);
}

function copySection(elementId, buttonId) {
  var el = document.getElementById(elementId);
  var button = document.getElementById(buttonId);
  if (!el || !button) return;
  var text = sectionText(el);
  if (!text) return;
  navigator.clipboard.writeText(text).then(
    function () {
      // A second click while the check mark shows must not make the check
      // mark the content to come back to.
      if (button.copyTimer) {
        clearTimeout(button.copyTimer);
      } else {
        button.copyOriginal = button.innerHTML;
      }
      button.innerHTML = COPIED_ICON;
      button.classList.add('text-green-400');
      button.copyTimer = setTimeout(function () {
        button.innerHTML = button.copyOriginal;
        button.classList.remove('text-green-400');
        button.copyTimer = null;
      }, 2000);
    },
    function (err) {
      console.error('Copy failed:', err);
    }
  );
}

function callPath(callId) {
  return '/api/calls/' + encodeURIComponent(callId);
}

window.showDeleteModalDetail = function (callId) {
  var modal = document.getElementById('delete-modal-detail');
  // A fresh copy of the button drops the handler of an earlier opening.
  var stale = document.getElementById('delete-modal-detail-confirm');
  var confirmButton = stale.cloneNode(true);
  stale.parentNode.replaceChild(confirmButton, stale);
  confirmButton.addEventListener('click', function () {
    fetch(callPath(callId), { method: 'DELETE', headers: { 'HX-Request': 'true' } })
      .then(function (response) {
        if (response.ok) window.location.href = '/home';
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

function callAction(callId, action, alertPrefix, logText, fallbackAlert) {
  fetch(callPath(callId) + '/' + action, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
  })
    .then(function (response) {
      if (response.ok) {
        window.location.reload();
        return;
      }
      return response.json().then(function (data) {
        alert(alertPrefix + ((data && data.error) || 'Unknown error'));
      });
    })
    .catch(function (err) {
      console.error(logText, err);
      alert(fallbackAlert);
    });
}

window.cancelProcessing = function (callId) {
  callAction(callId, 'cancel', 'Failed to cancel: ', 'Cancel failed:', 'Failed to cancel processing');
};

window.reprocessCall = function (callId) {
  callAction(callId, 'reprocess', 'Failed to reprocess: ', 'Reprocess failed:', 'Failed to start reprocessing');
};
